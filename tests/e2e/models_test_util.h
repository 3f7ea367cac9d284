// Shared by the model and space command tests: runs the real binary with a
// fresh home directory against a stand-in (or an address nothing listens on).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {

// Nothing listens here: a command that tries to connect fails with the
// connection error instead of its own.
inline constexpr const char* kUnreachable = "http://127.0.0.1:1";

struct ModelRun {
  TempDir home;
  std::string server = kUnreachable;

  ProcessResult Run(std::vector<std::string> args, const std::string& input = "",
                    std::map<std::string, std::optional<std::string>> env = {}) const {
    args.insert(args.begin(), BuiltProgram("velmora"));
    env["VELMORA_HOME_DIR"] = home.path();
    env.try_emplace("VELMORA_SERVER_URL", server);
    env.try_emplace("VELMORA_API_KEY", "test-key");
    env.try_emplace("VELMORA_CRED_API_KEY", std::nullopt);
    env.try_emplace("VELMORA_PROFILE", std::nullopt);
    return RunProcess(args, {.env = env, .input = input});
  }
};

// The requests recorded for one method ("CreateEmbedder", ...), as JSON.
inline std::vector<nlohmann::json> RequestsOf(const standin::StandIn& s, const std::string& method) {
  std::vector<nlohmann::json> out;
  for (auto& r : s.Records()) {
    if (r.value("method", "").ends_with("/" + method)) out.push_back(r["request"]);
  }
  return out;
}

// The value after "<label>" on its line in out.
inline std::string ValueAfter(const std::string& out, const std::string& label) {
  size_t at = out.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return out.substr(at, out.find('\n', at) - at);
}

}  // namespace velmora::testing
