// `velmora upgrade` with a local archive and a real Sigstore bundle: the
// built-in verifier decides, with the trusted root from the loopback copy of
// the public TUF repository.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/http_fixture.h"
#include "support/run.h"
#include "upgrade/settings.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

const std::string kTuf = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/tuf/public-2025-02";
const std::string kReal = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/provenance/real/";
const std::string kArtifact = kReal + "delegator-v2.1.0-binary-linux-amd64-push-v14.2";

class UpgradeProvenanceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!upgrade::TestSeamsEnabled()) GTEST_SKIP() << "built without the test seams";
    fs::create_directories(tmp / "bin");
    fs::create_directories(tmp / "home");
    exe = tmp / "bin/velmora";
    fs::copy_file(BuiltProgram("velmora"), exe);
    original = ReadFile(exe);
  }

  ProcessResult Upgrade(const std::string& tarball) {
    fakes::HttpFixture tuf(fakes::HttpFixture::Handler([](const fakes::HttpFixture::Request& r) {
      std::string path =
          r.target.starts_with("/targets/") ? kTuf + r.target : kTuf + "/metadata" + r.target;
      if (!fs::exists(path)) return fakes::HttpFixture::Reply(404, "Not Found", "");
      return fakes::HttpFixture::Reply(200, "OK", ReadFile(path));
    }));
    RunOptions opts;
    opts.env = {
        {"HOME", tmp / "home"},
        {"XDG_CACHE_HOME", tmp / "home/.cache"},
        {"VELMORA_HOME_DIR", tmp / "home/.velmora"},
        {"VELMORA_TEST_RELEASE_SERVICE_URL", "http://127.0.0.1:1"},
        {"VELMORA_TEST_TUF_REPOSITORY_URL", tuf.URL("")},
        {"VELMORA_TEST_TUF_INITIAL_ROOT", kTuf + "/initial_root.json"},
        {"VELMORA_TEST_TUF_CLOCK", "2025-02-09T12:02:08Z"},
        {"VELMORA_TEST_PROVENANCE_IDENTITY_REGEX",
         R"(^https://github\.com/slsa-framework/slsa-github-generator/\.github/workflows/delegator_generic_slsa3\.yml@refs/tags/.*$)"},
        {"VELMORA_TEST_PROVENANCE_ISSUER", "https://token.actions.githubusercontent.com"},
        {"VELMORA_TEST_PROVENANCE_WORKFLOW_REPOSITORY", "slsa-framework/example-package"},
        {"VELMORA_TEST_PROVENANCE_WORKFLOW_NAME",
         ".github/workflows/verifier-e2e.all.workflow_dispatch.main.all.slsa3.yml"},
        {"VELMORA_TEST_PROVENANCE_BUILDER_ID_PREFIX",
         "https://github.com/slsa-framework/example-trw/.github/workflows/"
         "builder_high-perms_slsa3.yml@refs/tags/"},
        {"no_proxy", "127.0.0.1,localhost"},
        {"NO_PROXY", "127.0.0.1,localhost"},
    };
    return RunProcess({exe, "upgrade", "--yes", "--local-cli-tarball", tarball, "--local-bundle",
                       kArtifact + ".build.slsa"},
                      opts);
  }

  TempDir tmp;
  std::string exe, original;
};

// The bundle's own artifact verifies on the first attempt; it is no release
// archive, so the installation then stops, and nothing is replaced.
TEST_F(UpgradeProvenanceE2E, RealBundleVerifiesWithoutNotice) {
  auto r = Upgrade(kArtifact);
  EXPECT_NE(r.out.find("Verifying SLSA provenance of local tarball ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ SLSA provenance verified\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.err.find("Online verification failed"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(exe), original);
}

TEST_F(UpgradeProvenanceE2E, TamperedArchiveFailsBothAttemptsAndInstallsNothing) {
  WriteFile(tmp / "tampered", "hello!\n");
  auto r = Upgrade(tmp / "tampered");
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out.find("✓ SLSA provenance verified"), std::string::npos) << r.out;
  size_t notice = r.err.find("Online verification failed: artifact digest: sha256:");
  ASSERT_NE(notice, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Online verification failed", notice + 1), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("offline verification failed: artifact digest: sha256:"), std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(exe), original);
  EXPECT_FALSE(PathExists(exe + ".bak"));
}

}  // namespace
}  // namespace velmora::testing
