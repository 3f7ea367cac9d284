// An in-memory server behind the quick start's Client: resources per kind
// with their stored keys, scripted failures and probes per operation, and a
// log of the calls made.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/context.h"
#include "quickstart/run.h"

namespace velmora::quickstart::testing {

class FakeClient : public Client {
 public:
  // Scripted outcomes, taken in order per "<operation> <kind>" ("create llm").
  struct Script {
    std::deque<Error> errors;  // the call fails with the next one
    int lostReplies = 0;       // create: made on the server, the reply lost
  };

  // A resource already on the server, with its stored key ("" for none).
  void Add(const Resource& r, const std::string& key = "") {
    std::lock_guard lock(mu_);
    resources_[r.Kind].push_back(r);
    if (!key.empty()) keys_[r.ID] = key;
  }
  void Fail(const std::string& call, Error err) {
    std::lock_guard lock(mu_);
    scripts_[call].errors.push_back(std::move(err));
  }
  void LoseCreateReply(std::string_view kind, int times = 1) {
    std::lock_guard lock(mu_);
    scripts_["create " + std::string(kind)].lostReplies += times;
  }
  void SetProbe(std::string_view kind, Probe p) {
    std::lock_guard lock(mu_);
    probes_[std::string(kind)].push_back(std::move(p));
  }
  void SetPermission(std::string_view kind, bool allowed) {
    std::lock_guard lock(mu_);
    permissions_[std::string(kind)] = allowed;
  }
  // Runs before every ping (after the script), outside the fake's lock.
  std::function<void(std::string_view kind)> beforePing;
  // Run as a create or a delete request arrives, outside the fake's lock.
  std::function<void(std::string_view kind, const std::string&id)> beforeCreate, beforeDelete;

  std::vector<Resource> Of(std::string_view kind) {
    std::lock_guard lock(mu_);
    return resources_[std::string(kind)];
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& call) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }

  Result<Resource> Create(const net::Context&, const Spec& spec, const std::string& id,
                          const std::string& key) override {
    if (beforeCreate) beforeCreate(spec.Kind, id);
    std::lock_guard lock(mu_);
    const std::string call = "create " + spec.Kind;
    if (auto e = scripted(call)) return std::unexpected(*e);
    if (id.empty()) return std::unexpected(MakeAPIError(kCodeRejected, Error("no ID")));
    if (find(spec.Kind, id) != nullptr) {
      return std::unexpected(MakeAPIError(kCodeConflict, Error("already exists")));
    }
    Resource r;
    static_cast<Spec&>(r) = spec;
    r.ID = id;
    if (spec.Kind == kKindSpace && !spec.EmbedderID.empty()) r.EmbedderIDs = {spec.EmbedderID};
    resources_[spec.Kind].push_back(r);
    if (spec.Kind != kKindSpace) keys_[id] = key;
    if (auto& s = scripts_[call]; s.lostReplies > 0) {
      --s.lostReplies;
      return std::unexpected(MakeAPIError(kCodeUnknown, Error("connection reset")));
    }
    return r;
  }

  Status Delete(const net::Context&, std::string_view kind, const std::string& id) override {
    if (beforeDelete) beforeDelete(kind, id);
    std::lock_guard lock(mu_);
    if (auto e = scripted("delete " + std::string(kind))) return std::unexpected(*e);
    auto& list = resources_[std::string(kind)];
    auto it = std::find_if(list.begin(), list.end(), [&](const Resource& r) { return r.ID == id; });
    if (it == list.end()) return std::unexpected(MakeAPIError(kCodeNotFound, Error("not found")));
    list.erase(it);
    return Ok();
  }

  Result<Resource> Get(const net::Context&, std::string_view kind, const std::string& id) override {
    std::lock_guard lock(mu_);
    if (auto e = scripted("get " + std::string(kind))) return std::unexpected(*e);
    if (const Resource* r = find(std::string(kind), id)) return *r;
    return std::unexpected(MakeAPIError(kCodeNotFound, Error("not found")));
  }

  Result<std::vector<Resource>> List(const net::Context&, std::string_view kind) override {
    std::lock_guard lock(mu_);
    if (auto e = scripted("list " + std::string(kind))) return std::unexpected(*e);
    return resources_[std::string(kind)];
  }

  Result<std::map<std::string, bool>> Permissions(const net::Context&) override {
    std::lock_guard lock(mu_);
    if (auto e = scripted("permissions")) return std::unexpected(*e);
    std::map<std::string, bool> out;
    for (auto k : Kinds) out[std::string(k)] = true;
    for (auto& [k, v] : permissions_) out[k] = v;
    return out;
  }

  Result<Probe> Ping(const net::Context&, std::string_view kind, const std::string&) override {
    {
      std::lock_guard lock(mu_);
      if (auto e = scripted("ping " + std::string(kind))) return std::unexpected(*e);
    }
    if (beforePing) beforePing(kind);
    std::lock_guard lock(mu_);
    auto& queue = probes_[std::string(kind)];
    if (queue.empty()) return Probe{.Status = "ok", .LatencyMS = 7};
    Probe p = queue.front();
    queue.pop_front();
    return p;
  }

  Result<std::optional<std::string>> ReadKey(const net::Context&, std::string_view kind,
                                             const std::string& id) override {
    std::lock_guard lock(mu_);
    if (auto e = scripted("readkey " + std::string(kind))) return std::unexpected(*e);
    auto it = keys_.find(id);
    if (it == keys_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

 private:
  std::optional<Error> scripted(const std::string& call) {
    calls_.push_back(call);
    auto& s = scripts_[call];
    if (s.errors.empty()) return std::nullopt;
    Error e = s.errors.front();
    s.errors.pop_front();
    return e;
  }
  Resource* find(const std::string& kind, const std::string& id) {
    for (auto& r : resources_[kind]) {
      if (r.ID == id) return &r;
    }
    return nullptr;
  }

  std::mutex mu_;
  std::map<std::string, std::vector<Resource>> resources_;
  std::map<std::string, std::string> keys_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::deque<Probe>> probes_;
  std::map<std::string, bool> permissions_;
  std::vector<std::string> calls_;
};

}  // namespace velmora::quickstart::testing
