// Scripted behaviour of the stand-in, read from a JSON file:
//
//   {
//     "server_version": "1.4.0",
//     "methods": {
//       "velmora.v1.SystemService/GetServerInfo": [
//         {"times": 1, "code": 8, "message": "slow down",
//          "headers": {"retry-after": "2"}, "trailers": {"x": "y"},
//          "delay_ms": 100, "reply": {...}, "replies": [{...}, {...}]}
//       ]
//     }
//   }
//
// Each method has a list of rules (a single object counts as a list of one).
// Calls take the rules in order: a rule with "times" N applies to the next N
// calls, a rule without "times" to every later call. When the rules are used
// up the method behaves normally. A rule with a non-zero "code" ends the call
// with that status; else "reply"/"replies" are sent as canned replies (JSON of
// the reply type); else the service's own handler answers. Headers, trailers
// and the delay apply in every case. A stream rule may hold its replies back
// part way: "pause_after": N sends N messages, then waits until the file
// "resume_file" exists (without one, until the client gives up) before it
// sends the rest. "after_handler": true with a "code" lets the service handle
// the call before the status is sent, as when a reply is lost in transit.
//
// "seed" fills a service's store before the first call: {"seed": {"rerankers":
// [{...Reranker as JSON...}], "llms": [...], "embedders": [...], "spaces":
// [...], "role_assignments": [...], "grants": [...]}}; an identifier field may
// be given as UUID text.
//
// "latency_ms": N makes every call wait N milliseconds before it is answered
// (a rule's own "delay_ms" takes its place), so that timings see a server of a
// known speed. In a rule's "message", "{api_key}" stands for the provider key
// the request carries (credentials inline_secret), as a server that echoes
// its input would word it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace google::protobuf {
class Message;
}

namespace velmora::standin {

struct Rule {
  int times = -1;  // -1: every call
  int code = 0;
  std::string message;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> trailers;
  int delayMs = 0;
  int pauseAfter = -1;        // -1: no pause
  std::string resumeFile;     // "": hold until the call is cancelled
  bool afterHandler = false;  // with a code: the service handles the call first
  std::optional<std::vector<nlohmann::json>> replies;
};

class Scenario {
 public:
  Scenario() = default;
  static Result<Scenario> Load(const std::string& path);
  static Result<Scenario> Parse(const std::string& text);

  Scenario(Scenario&& o) noexcept;
  Scenario& operator=(Scenario&& o) noexcept;

  // The rule for the next call of procedure ("/velmora.v1.X/Y"), consuming it.
  std::optional<Rule> Next(const std::string& procedure);

  const std::string& serverVersion() const { return serverVersion_; }
  int latencyMs() const { return latencyMs_; }
  // The seed records of one kind ("rerankers", "llms"), or none.
  std::vector<nlohmann::json> Seed(const std::string& kind) const;

 private:
  struct Track {
    std::vector<Rule> rules;
    size_t index = 0;
    int used = 0;
  };
  std::mutex mu_;
  std::map<std::string, Track> tracks_;
  std::string serverVersion_;
  int latencyMs_ = 0;
  std::map<std::string, std::vector<nlohmann::json>> seeds_;
};

// The rule's message with "{api_key}" replaced by the first inline secret
// found in request (empty when it carries none).
std::string FillMessage(const std::string& message, const google::protobuf::Message* request);

}  // namespace velmora::standin
