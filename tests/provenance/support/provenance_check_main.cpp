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

#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "net/context.h"
#include "upgrade/sigstore_verifier.h"
#include "upgrade/validate.h"

namespace {

using velmora::Result;

// Runs one release validation from the command line. main sorts the arguments into flags and file
// names, reads the three files whole, builds the validator from the flags and hands it an
// environment: a trusted root already in memory, and a verifier that is either the Sigstore one or
// one that never returns. Exit code 2 means bad usage or a bad duration, 1 an unreadable file or a
// failed validation, 0 a pass.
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
  // Each pass takes one number with its unit and adds it to the total: 1m30s is 60 s, then 30 s
  // more, 90 s in all.
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // No digit where a number has to start, as in "s" or "-5s".
    if (i == start) return velmora::Fail("invalid duration " + s);
    long long n = std::stoll(s.substr(start, i - start));
    size_t u = i;
    while (i < s.size() && !(s[i] >= '0' && s[i] <= '9')) ++i;
    // The unit is the whole run up to the next digit, so "ms" is not taken for "m". A bare "90"
    // has an empty unit and fails below, as does "1.5s", whose first unit is a lone dot.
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

// Test seam: an attempt that never ends.
class HangingVerifier : public velmora::upgrade::ProvenanceVerifier {
 public:
  // Ignores the deadline it is given, so the wait ends only by the caller's own time limit.
  velmora::Result<velmora::upgrade::VerifiedProvenance> Verify(
      velmora::upgrade::VerifierMode, std::string_view, const velmora::upgrade::ParsedBundle&,
      std::string_view, const velmora::upgrade::ProvenanceIdentity&,
      std::chrono::steady_clock::time_point) const override {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
};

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
    // Whatever matches no known flag counts as a file name, so a misspelled option beside the two
    // file names makes three and ends in the usage message.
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
  // Indexing the map gives an empty string for a flag that was not passed, which is how a missing
  // repository or workflow reaches the validator as unchecked.
  velmora::upgrade::VelmoraValidator validator{
      .CertificateIdentityRegex = flags["--identity-regex"],
      .WorkflowRepository = flags["--repository"],
      .WorkflowName = flags["--workflow"],
      .certificateIssuer = flags["--issuer"],
      .builderIDPrefix = flags["--builder-prefix"],
  };
  if (flags.count("--timeout")) {
    auto d = ParseDuration(flags["--timeout"]);
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().message().c_str());
      return 2;
    }
    validator.VerifyTimeout = *d;
  }
  // The fetcher refers to root in this frame. Both ways out after the validation are _Exit, which
  // does not unwind main, so the string stays in place for an attempt still running.
  velmora::upgrade::ValidateEnv env{
      .fetch_trusted_root =
          [&root](const velmora::net::Context&) { return velmora::Result<std::string>(root); },
      .verifier = std::getenv("VELMORA_PROVENANCE_CHECK_HANG") != nullptr
                      ? std::shared_ptr<const velmora::upgrade::ProvenanceVerifier>(
                            std::make_shared<HangingVerifier>())
                      : velmora::upgrade::NewSigstoreVerifier(),
      .err = &std::cerr};
  auto r = validator.Validate(args[0], std::move(archive), bundle, env, {});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::_Exit(1);  // an abandoned attempt may still be running
  }
  std::printf("verified\n");
  // _Exit need not flush stdio buffers; without this the word could be lost when the output is a
  // pipe or a file.
  std::fflush(stdout);
  std::_Exit(0);
}
