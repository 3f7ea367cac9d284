// velmora-provenance-check: runs a release validation over an archive and its
// bundle, with the trusted root read from a file, and prints "verified" or
// the error (on standard error, after any notice).
//
//   velmora-provenance-check --trusted-root FILE --identity-regex RE --issuer URL
//       --repository OWNER/NAME --workflow NAME --builder-prefix PREFIX
//       [--timeout D] ARCHIVE BUNDLE
//
// An empty repository or workflow leaves that extension unchecked. With
// VELMORA_PROVENANCE_CHECK_HANG set, every attempt hangs (for the time-limit
// tests).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/duration.h"
#include "provenance/verify.h"

namespace {

using velmora::Result;

bool ReadAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// "90s", "1m30s", "250ms", "2h": whole numbers with units.
Result<std::chrono::nanoseconds> ParseDuration(const std::string& s) {
  std::chrono::nanoseconds total{0};
  size_t i = 0;
  if (s.empty()) return velmora::Fail("empty duration");
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return velmora::Fail("invalid duration " + s);
    long long n = std::stoll(s.substr(start, i - start));
    size_t u = i;
    while (i < s.size() && !(s[i] >= '0' && s[i] <= '9')) ++i;
    std::string unit = s.substr(u, i - u);
    if (unit == "ms") {
      total += std::chrono::milliseconds(n);
    } else if (unit == "s") {
      total += std::chrono::seconds(n);
    } else if (unit == "m") {
      total += std::chrono::minutes(n);
    } else if (unit == "h") {
      total += std::chrono::hours(n);
    } else {
      return velmora::Fail("invalid duration " + s);
    }
  }
  return total;
}

struct Settings {
  std::string identity_regex, issuer, repository, workflow, builder_prefix;
  std::chrono::nanoseconds timeout{0};
};

// What the attempts share: read-only once made.
struct Shared {
  velmora::provenance::TrustedRoot root;
  velmora::provenance::Bundle bundle;
  std::string archive;
};

struct Reply {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<velmora::Status> status;
};

// One attempt on its own thread; nullopt when the deadline passes first (the
// thread then runs on and its reply is dropped).
std::optional<velmora::Status> Attempt(std::shared_ptr<const Shared> shared,
                                       velmora::provenance::IdentityPolicy identity,
                                       velmora::provenance::VerifierMode mode,
                                       std::chrono::nanoseconds limit) {
  auto reply = std::make_shared<Reply>();
  std::thread([shared, identity, mode, reply] {
    // Test seam: an attempt that never ends.
    if (std::getenv("VELMORA_PROVENANCE_CHECK_HANG") != nullptr) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    velmora::provenance::VerifyInput in{
        .artifact_sha256 = velmora::provenance::ArtifactDigest(shared->archive),
        .bundle = &shared->bundle,
        .root = &shared->root,
        .identity = identity};
    auto r = velmora::provenance::VerifyBundle(in, mode);
    std::lock_guard lock(reply->mu);
    reply->status = r ? velmora::Status{} : velmora::Status{std::unexpected(r.error())};
    reply->cv.notify_one();
  }).detach();
  std::unique_lock lock(reply->mu);
  if (!reply->cv.wait_for(lock, limit, [&] { return reply->status.has_value(); }))
    return std::nullopt;
  return *reply->status;
}

velmora::Status VerifyBuilderId(const std::string& bundle, const std::string& prefix) {
  nlohmann::json j = nlohmann::json::parse(bundle, nullptr, false);
  if (j.is_discarded()) return velmora::Fail("failed to parse provenance bundle: malformed JSON");
  std::string payload;
  if (j.is_object() && j.contains("dsseEnvelope") && j["dsseEnvelope"].is_object() &&
      j["dsseEnvelope"].contains("payload") && j["dsseEnvelope"]["payload"].is_string()) {
    payload = j["dsseEnvelope"]["payload"].get<std::string>();
  }
  if (payload.empty()) return velmora::Fail("provenance bundle has empty payload");
  auto decoded = velmora::base::Base64Decode(payload);
  if (!decoded) return velmora::WrapErr("failed to decode provenance payload", decoded.error());
  nlohmann::json st = nlohmann::json::parse(*decoded, nullptr, false);
  if (st.is_discarded())
    return velmora::Fail("failed to parse provenance statement: malformed JSON");
  std::string id;
  auto ptr = nlohmann::json::json_pointer("/predicate/runDetails/builder/id");
  if (st.contains(ptr) && st[ptr].is_string()) id = st[ptr].get<std::string>();
  if (id.empty()) return velmora::Fail("provenance statement has no builder ID");
  if (id.rfind(prefix, 0) != 0) {
    return velmora::Failf("unexpected builder ID: {} (expected prefix: {})", id, prefix);
  }
  return velmora::Ok();
}

velmora::Status Validate(const Settings& s, const std::string& root_json, std::string archive,
                         const std::string& bundle_json) {
  auto shared = std::make_shared<Shared>();
  auto root = velmora::provenance::ParseTrustedRoot(root_json);
  if (!root) return std::unexpected(root.error());
  shared->root = std::move(*root);
  auto bundle = velmora::provenance::ParseBundle(bundle_json);
  if (!bundle) return std::unexpected(bundle.error());
  shared->bundle = std::move(*bundle);
  shared->archive = std::move(archive);
  velmora::provenance::IdentityPolicy identity{.san_regex = s.identity_regex,
                                               .issuer = s.issuer,
                                               .workflow_repository = s.repository,
                                               .workflow_name = s.workflow};
  auto limit =
      s.timeout.count() == 0 ? std::chrono::nanoseconds(std::chrono::seconds(60)) : s.timeout;
  std::string shown = velmora::base::FormatDurationPlain(limit);
  auto first = Attempt(shared, identity, velmora::provenance::VerifierMode::kOnline, limit);
  if (!first || !*first) {
    if (!first) {
      std::fprintf(stderr,
                   "Online verification timed out after %s, falling back to offline verification\n",
                   shown.c_str());
    } else {
      std::fprintf(stderr, "Online verification failed: %s, falling back to offline verification\n",
                   first->error().message().c_str());
    }
    auto second = Attempt(shared, identity, velmora::provenance::VerifierMode::kOffline, limit);
    if (!second) return velmora::Failf("offline verification timed out after {}", shown);
    if (!*second) return velmora::WrapErr("offline verification failed", second->error());
  }
  return VerifyBuilderId(bundle_json, s.builder_prefix);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  std::vector<std::string> args;
  const std::vector<std::string> known = {"--trusted-root", "--identity-regex", "--issuer",
                                          "--repository",   "--workflow",       "--builder-prefix",
                                          "--timeout"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool matched = false;
    for (const auto& k : known) {
      if (a == k && i + 1 < argc) {
        flags[k] = argv[++i];
        matched = true;
      } else if (a.rfind(k + "=", 0) == 0) {
        flags[k] = a.substr(k.size() + 1);
        matched = true;
      }
    }
    if (!matched) args.push_back(a);
  }
  if (args.size() != 2 || !flags.count("--trusted-root") || !flags.count("--identity-regex") ||
      !flags.count("--issuer") || !flags.count("--builder-prefix")) {
    std::fprintf(stderr,
                 "usage: velmora-provenance-check --trusted-root FILE --identity-regex RE "
                 "--issuer URL --repository OWNER/NAME --workflow NAME --builder-prefix PREFIX "
                 "[--timeout D] ARCHIVE BUNDLE\n");
    return 2;
  }
  std::string root, archive, bundle;
  if (!ReadAll(flags["--trusted-root"], root)) {
    std::fprintf(stderr, "cannot read %s\n", flags["--trusted-root"].c_str());
    return 1;
  }
  if (!ReadAll(args[0], archive) || !ReadAll(args[1], bundle)) {
    std::fprintf(stderr, "cannot read %s or %s\n", args[0].c_str(), args[1].c_str());
    return 1;
  }
  Settings settings;
  settings.identity_regex = flags["--identity-regex"];
  settings.issuer = flags["--issuer"];
  settings.repository = flags["--repository"];
  settings.workflow = flags["--workflow"];
  settings.builder_prefix = flags["--builder-prefix"];
  if (flags.count("--timeout")) {
    auto d = ParseDuration(flags["--timeout"]);
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().message().c_str());
      return 2;
    }
    settings.timeout = *d;
  }
  auto r = Validate(settings, root, std::move(archive), bundle);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::_Exit(1);  // an abandoned attempt may still be running
  }
  std::printf("verified\n");
  std::fflush(stdout);
  std::_Exit(0);
}
