/*
 * Turns a JSON scenario into a list of rules per method and hands them out call by call. Load
 * reads the file and Parse builds the whole Scenario, where one bad entry fails it all. Next then
 * walks a method's track under mu_, moving its index and use count, while Seed reads without the
 * lock because Next does not touch the seeds. FillMessage stands apart and words a rule's message
 * for the request at hand.
 */
#include "standin/scenario.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "base/text.h"
#include "net/rpc_client.h"

namespace velmora::standin {
namespace {

// Makes "velmora.v1.X/Y" and "/velmora.v1.X/Y" the same key, in the form Next looks up.
std::string normalizeKey(std::string key) {
  if (!key.starts_with('/')) key = "/" + key;
  return key;
}

// Takes an integer as it stands, or a status name in any letter case, which is looked up among
// codes 0 to 16.
Result<int> parseCode(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_string()) {
    std::string name = base::ToLower(v.get<std::string>());
    for (int c = 0; c <= 16; ++c) {
      if (net::CodeName(c) == name) return c;
    }
    if (name == "cancelled") return 1;
  }
  return Failf("unknown status code {}", v.dump());
}

Result<std::vector<std::pair<std::string, std::string>>> parseHeaders(const nlohmann::json& v) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!v.is_object()) return Fail("headers and trailers must be JSON objects");
  for (const auto& [k, val] : v.items()) {
    if (val.is_array()) {
      // A list repeats the header: {"x": ["a", "b"]} gives two pairs. Names are put in lower case
      // because gRPC metadata keys must be.
      for (const auto& one : val) out.emplace_back(base::ToLower(k), one.get<std::string>());
    } else {
      // A bare number becomes its JSON text, so 2 is sent as "2".
      out.emplace_back(base::ToLower(k), val.is_string() ? val.get<std::string>() : val.dump());
    }
  }
  return out;
}

// Fields left out keep Rule's defaults. A value of the wrong JSON type throws from get, and Parse
// turns that into an error.
Result<Rule> parseRule(const nlohmann::json& v) {
  if (!v.is_object()) return Fail("a rule must be a JSON object");
  Rule r;
  if (v.contains("times")) r.times = v["times"].get<int>();
  if (v.contains("code")) {
    auto c = parseCode(v["code"]);
    if (!c) return std::unexpected(c.error());
    r.code = *c;
  }
  if (v.contains("message")) r.message = v["message"].get<std::string>();
  if (v.contains("headers")) {
    auto h = parseHeaders(v["headers"]);
    if (!h) return std::unexpected(h.error());
    r.headers = *h;
  }
  if (v.contains("trailers")) {
    auto t = parseHeaders(v["trailers"]);
    if (!t) return std::unexpected(t.error());
    r.trailers = *t;
  }
  if (v.contains("delay_ms")) r.delayMs = v["delay_ms"].get<int>();
  if (v.contains("pause_after")) r.pauseAfter = v["pause_after"].get<int>();
  if (v.contains("after_handler")) r.afterHandler = v["after_handler"].get<bool>();
  if (v.contains("resume_file")) r.resumeFile = v["resume_file"].get<std::string>();
  if (v.contains("reply")) r.replies = std::vector<nlohmann::json>{v["reply"]};
  // Comes after "reply", so it wins when both are given. An empty list still counts as a canned
  // answer, one with no messages.
  if (v.contains("replies")) r.replies = v["replies"].get<std::vector<nlohmann::json>>();
  return r;
}

// The first non-empty string field named inline_secret in msg or below it.
std::string findSecret(const google::protobuf::Message& msg) {
  const auto* refl = msg.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // ListFields gives just the fields that are set, so the descent ends with the message's own
  // content, even for types that contain themselves.
  refl->ListFields(msg, &fields);
  for (const auto* f : fields) {
    using FD = google::protobuf::FieldDescriptor;
    if (f->is_repeated()) continue;
    if (f->cpp_type() == FD::CPPTYPE_STRING && f->name() == "inline_secret") {
      std::string v = refl->GetString(msg, f);
      if (!v.empty()) return v;
    } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      std::string v = findSecret(refl->GetMessage(msg, f));
      if (!v.empty()) return v;
    }
  }
  return "";
}

}  // namespace

std::string FillMessage(const std::string& message, const google::protobuf::Message* request) {
  static constexpr std::string_view kMark = "{api_key}";
  auto at = message.find(kMark);
  if (at == std::string::npos) return message;
  const std::string secret = request == nullptr ? "" : findSecret(*request);
  std::string out = message;
  // The search resumes after the inserted text, so a secret that itself contains "{api_key}" is
  // not expanded again and the loop ends.
  for (; at != std::string::npos; at = out.find(kMark, at + secret.size())) {
    out.replace(at, kMark.size(), secret);
  }
  return out;
}

// A mutex cannot be moved, so each object keeps its own. Neither object is locked here, so moves
// belong before the first calls.
Scenario::Scenario(Scenario&& o) noexcept
    : tracks_(std::move(o.tracks_)),
      serverVersion_(std::move(o.serverVersion_)),
      latencyMs_(o.latencyMs_),
      seeds_(std::move(o.seeds_)) {}

Scenario& Scenario::operator=(Scenario&& o) noexcept {
  tracks_ = std::move(o.tracks_);
  serverVersion_ = std::move(o.serverVersion_);
  latencyMs_ = o.latencyMs_;
  seeds_ = std::move(o.seeds_);
  return *this;
}

Result<Scenario> Scenario::Parse(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("scenario: not a JSON object");
  Scenario s;
  try {
    if (doc.contains("server_version")) s.serverVersion_ = doc["server_version"].get<std::string>();
    if (doc.contains("latency_ms")) s.latencyMs_ = doc["latency_ms"].get<int>();
    if (doc.contains("seed")) {
      for (const auto& [kind, records] : doc["seed"].items()) {
        if (!records.is_array()) return Failf("scenario: seed {} must be a list", kind);
        s.seeds_[kind] = records.get<std::vector<nlohmann::json>>();
      }
    }
    if (doc.contains("methods")) {
      for (const auto& [method, rules] : doc["methods"].items()) {
        Track track;
        if (rules.is_array()) {
          for (const auto& one : rules) {
            auto r = parseRule(one);
            if (!r) return WrapErr("scenario: " + method, r.error());
            track.rules.push_back(std::move(*r));
          }
        } else {
          auto r = parseRule(rules);
          if (!r) return WrapErr("scenario: " + method, r.error());
          track.rules.push_back(std::move(*r));
        }
        s.tracks_[normalizeKey(method)] = std::move(track);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Failf("scenario: {}", e.what());
  }
  return s;
}

Result<Scenario> Scenario::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Failf("scenario: cannot read {}", path);
  std::stringstream buf;
  buf << in.rdbuf();
  return Parse(buf.str());
}

std::vector<nlohmann::json> Scenario::Seed(const std::string& kind) const {
  auto it = seeds_.find(kind);
  return it == seeds_.end() ? std::vector<nlohmann::json>{} : it->second;
}

// Returns a copy, so the caller can use the rule after the lock is released.
std::optional<Rule> Scenario::Next(const std::string& procedure) {
  std::lock_guard lock(mu_);
  auto it = tracks_.find(procedure);
  if (it == tracks_.end()) return std::nullopt;
  Track& t = it->second;
  // With a rule of times 2 and then one without times, calls 1 and 2 raise used to 2; call 3 finds
  // the first rule spent, moves index on, resets used and gets the second, as does each later
  // call. A rule with times 0 is passed over.
  while (t.index < t.rules.size()) {
    const Rule& r = t.rules[t.index];
    if (r.times < 0) return r;
    if (t.used < r.times) {
      ++t.used;
      return r;
    }
    ++t.index;
    t.used = 0;
  }
  return std::nullopt;
}

}  // namespace velmora::standin
