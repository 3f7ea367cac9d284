// `velmora system install` with the image provenance check, against the
// recording fakes: the fake cosign signs whatever digest it is told to, the
// fake docker reports the pulled image's repository digest.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "e2e/support/installer_env.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Installs an image while the fakes report chosen digests, and checks that compose is reached just
// when the attested digest equals the pulled one. A test passes Install a state text, which is
// written for the fakes before the command runs. The outcome is then read from the exit status,
// the messages, the order of entries in the call log and the presence of the install's config
// file.
class InstallProvenance : public ::testing::Test {
 protected:
  void TearDown() override { StopFakeStandIns(fake.path()); }
  ProcessResult Install(const std::string& state) {
    WriteFile(fake / "state", state);
    int rest = FreePort(), grpc = FreePort();
    while (grpc == rest) grpc = FreePort();
    RunOptions opts;
    opts.env = InstallerEnv(home / ".velmora", fake.path());
    // Keeps the signature cache inside the test's directory: the first test expects it at
    // .sigstore under this home.
    opts.env["HOME"] = home.path();
    return RunProcess(
        {BuiltProgram("velmora"), "system", "install", "--handsfree", "--tls-disabled",
         "--checkmark-logger", "--db-password", "0123456789abcd", "--rest-port",
         std::to_string(rest), "--grpc-port", std::to_string(grpc), "--profile-name", "alpha",
         "--velmora-image", "registry.test/velmora/server:1.2.3"},
        opts);
  }
  // Gives an empty text when no fake was called, so a search in it fails as a normal check.
  std::string Calls() { return fs::exists(fake / "calls.log") ? ReadFile(fake / "calls.log") : ""; }

  TempDir home, fake;
  // 60 + 4 = 64 characters, the length of a SHA-256 digest in hex. The two values differ
  // throughout, so an error message shows clearly which one it names.
  const std::string pulled = std::string(60, 'a') + "1111";
  const std::string other = std::string(60, 'b') + "2222";
};

TEST_F(InstallProvenance, AttestedDigestEqualToThePulledOneInstalls) {
  auto r = Install("digest=" + pulled + "\nattested_digest=" + pulled + "\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Image provenance verified successfully"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Pulled image digest matches attested digest"), std::string::npos);
  std::string calls = Calls();
  EXPECT_NE(calls.find("cosign verify-attestation --type https://slsa.dev/provenance/v0.2 "
                       "--certificate-identity-regexp "),
            std::string::npos)
      << calls;
  std::string cache = home / ".sigstore";
  EXPECT_NE(calls.find(" --timeout 60s registry.test/velmora/server:1.2.3 [TUF_ROOT=" + cache +
                       "] [SIGSTORE_CACHE=" + cache + "]"),
            std::string::npos)
      << calls;
  // The check comes between the pull and the first compose call.
  size_t pull = calls.find("docker pull "), verify = calls.find("cosign verify-attestation"),
         compose = calls.find("docker compose ");
  // If the pull were missing, find would give npos, the largest size_t, and this check would fail.
  EXPECT_LT(pull, verify);
  EXPECT_LT(verify, compose);
  // Needed because a missing compose call would also give npos, and the comparison above would
  // then pass.
  EXPECT_NE(compose, std::string::npos);
}

// The sha512 case has equal digests, so it fails on the algorithm alone. The last case sets exit
// code 3 to show that the tool's own status reaches the message.
TEST_F(InstallProvenance, EveryFailedCheckStopsBeforeCompose) {
  struct Case {
    std::string name, state, err;
  } cases[] = {
      {"digest mismatch", "digest=" + pulled + "\nattested_digest=" + other + "\n",
       "Error: image digest mismatch: pulled sha256:" + pulled +
           " does not match attested sha256:" + other + "\n"},
      {"no sha256 subject",
       "digest=" + pulled + "\nattested_digest=" + pulled + "\nattested_algo=sha512\n",
       "Error: failed to extract digest from attestation: attestation subject has no sha256 "
       "digest\n"},
      {"tool times out", "digest=" + pulled + "\ncosign=timeout\n",
       "Error: cosign attestation verification failed: command failed: exit status 1\n"
       "Error: getting attestations: context deadline exceeded\n"},
      {"tool exits non-zero", "digest=" + pulled + "\ncosign=fail\ncosign_exit=3\n",
       "Error: cosign attestation verification failed: command failed: exit status 3\n"
       "Error: no matching attestations\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log must start afresh, or an earlier case's cosign entry could satisfy this case's
    // check. Removing a file that is not there yet is no error.
    fs::remove(fake / "calls.log");
    auto r = Install(c.state);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    std::string calls = Calls();
    EXPECT_NE(calls.find("cosign verify-attestation"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("docker compose"), std::string::npos) << calls;
    // The cases share one home, so a config file left by any of them would fail the later ones
    // too.
    EXPECT_FALSE(fs::exists(home / ".velmora/installs/local-docker/alpha/install-config.json"));
  }
}

}  // namespace
}  // namespace velmora::testing
