// `velmora upgrade` with real Sigstore bundles: the built-in verifier decides,
// with the trusted root from the loopback copy of the public TUF repository.
// A local archive is checked against its bundle; a download is also bound to
// the version the release service reported; a signal during the trusted-root
// fetch or the verification ends the upgrade at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/spawned.h"
#include "fakes/http_fixture.h"
#include "fakes/release_service.h"
#include "support/run.h"
#include "upgrade/release.h"
#include "upgrade/settings.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using fakes::HttpFixture;
using fakes::ReleaseService;

const std::string kTuf = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/tuf/public-2025-02";
const std::string kReal = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/provenance/real/";
// The run for the tag v14.2, and its twin started by hand on the main branch.
const std::string kArtifact = kReal + "delegator-v2.1.0-binary-linux-amd64-push-v14.2";
const std::string kBranchRun = kReal + "delegator-v2.1.0-binary-linux-amd64-workflow_dispatch";

// The public TUF repository's files: metadata at the top, targets below.
std::string TufReply(const HttpFixture::Request& r) {
  std::string path =
      r.target.starts_with("/targets/") ? kTuf + r.target : kTuf + "/metadata" + r.target;
  if (!fs::exists(path)) return HttpFixture::Reply(404, "Not Found", "");
  return HttpFixture::Reply(200, "OK", ReadFile(path));
}

class UpgradeProvenanceE2E : public ::testing::Test {
 protected:
  using Env = std::map<std::string, std::optional<std::string>>;

  void SetUp() override {
    if (!upgrade::TestSeamsEnabled()) GTEST_SKIP() << "built without the test seams";
    fs::create_directories(tmp / "bin");
    fs::create_directories(tmp / "home");
    exe = tmp / "bin/velmora";
    fs::copy_file(BuiltProgram("velmora"), exe);
    original = ReadFile(exe);
  }

  // The variables of a run against the release service and TUF repository
  // given, with the validator's settings the delegator bundles pass.
  Env Variables(const std::string& releaseURL, const std::string& tufURL) {
    return {
        {"HOME", tmp / "home"},
        {"XDG_CACHE_HOME", tmp / "home/.cache"},
        {"VELMORA_HOME_DIR", tmp / "home/.velmora"},
        {"VELMORA_TEST_RELEASE_SERVICE_URL", releaseURL},
        {"VELMORA_TEST_TUF_REPOSITORY_URL", tufURL},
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
  }

  ProcessResult Upgrade(const std::string& tarball, const std::string& bundle = "") {
    HttpFixture tuf{HttpFixture::Handler(TufReply)};
    RunOptions opts;
    opts.env = Variables("http://127.0.0.1:1", tuf.URL(""));
    return RunProcess({exe, "upgrade", "--yes", "--local-cli-tarball", tarball, "--local-bundle",
                       bundle.empty() ? kArtifact + ".build.slsa" : bundle},
                      opts);
  }

  // A release service offering `run`'s file and bundle as the release of
  // `version`.
  static void Offer(ReleaseService& svc, const std::string& version, const std::string& run) {
    svc.Add(
        "latest", upgrade::HostAssetName(),
        {.version = version, .archive = ReadFile(run), .bundle = ReadFile(run + ".build.slsa")});
  }

  void ExpectUntouched() {
    EXPECT_EQ(ReadFile(exe), original);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp / "bin")) {
      names.push_back(e.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"velmora"});
  }

  TempDir tmp;
  std::string exe, original;
};

// The bundle's own artifact verifies on the first attempt and its ref is
// shown; it is no release archive, so the installation then stops, and
// nothing is replaced. The branch run's twin verifies too: a local archive
// is the user's choice, and its ref is only shown.
TEST_F(UpgradeProvenanceE2E, RealBundleVerifiesWithoutNotice) {
  auto r = Upgrade(kArtifact);
  EXPECT_NE(r.out.find("Verifying SLSA provenance of local tarball ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ SLSA provenance verified\nProvenance ref: refs/tags/v14.2\n"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(r.err.find("Online verification failed"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(exe), original);

  auto branch = Upgrade(kBranchRun, kBranchRun + ".build.slsa");
  EXPECT_NE(branch.out.find("✓ SLSA provenance verified\nProvenance ref: refs/heads/main\n"),
            std::string::npos)
      << branch.out << branch.err;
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

// A release host that reports another version than the signed run's tag, or
// serves the branch run's bundle for the tag's version, gets nothing
// installed; the error names the ref found and the version expected. The
// tag's own version passes the provenance check (the file is no release
// archive, so the installation stops after it).
TEST_F(UpgradeProvenanceE2E, DownloadIsBoundToTheVersionReported) {
  HttpFixture tuf{HttpFixture::Handler(TufReply)};
  struct Case {
    std::string version;
    std::string run;
    std::string error;  // "" when the provenance passes
  };
  const std::vector<Case> cases = {
      {"14.3", kArtifact,
       R"(the provenance is of ref "refs/tags/v14.2", expected a tag of release 14.3.0)"},
      {"14.2", kBranchRun,
       R"(the provenance is of ref "refs/heads/main", expected a tag of release 14.2.0)"},
      {"v14.2", kArtifact, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.run);
    ReleaseService svc;
    Offer(svc, c.version, c.run);
    RunOptions opts;
    opts.env = Variables(svc.URL(), tuf.URL(""));
    auto r = RunProcess({exe, "upgrade", "--yes"}, opts);
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_NE(r.out.find("Verifying SLSA provenance...\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Online verification failed"), std::string::npos) << r.err;
    if (c.error.empty()) {
      EXPECT_NE(r.out.find("✓ SLSA provenance verified\n"), std::string::npos) << r.out << r.err;
      EXPECT_TRUE(r.err.starts_with("Upgrade failed: failed to update binary: ")) << r.err;
    } else {
      EXPECT_EQ(r.out.find("SLSA provenance verified"), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "Upgrade failed: SLSA provenance verification failed: " + c.error + "\n");
    }
    ExpectUntouched();
  }
}

// A signal while the trusted root is being fetched (from a repository that
// never answers) or while the bundle is being verified (slowed down by the
// test seam) ends the upgrade at once, as an interrupted download does:
// status 4, the step's error ending in "interrupted", the executable as it
// was and nothing staged beside it.
TEST_F(UpgradeProvenanceE2E, SignalDuringTheTrustedRootFetchOrTheVerificationEndsAtOnce) {
  HttpFixture silent("");  // holds every request
  HttpFixture tuf{HttpFixture::Handler(TufReply)};
  struct Case {
    std::string name;
    const HttpFixture* repository;
    std::string delay_ms;
    std::string error_start;
    bool exact;  // the error is error_start and "interrupted" alone
  };
  const std::vector<Case> cases = {
      {"trusted-root fetch", &silent, "",
       "Upgrade failed: SLSA provenance verification failed: failed to get the trusted root: Get ",
       false},
      {"verification", &tuf, "30000",
       "Upgrade failed: SLSA provenance verification failed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseService svc;
    Offer(svc, "14.2", kArtifact);
    Spawned::Options opts;
    opts.env = Variables(svc.URL(), c.repository->URL(""));
    if (!c.delay_ms.empty()) opts.env["VELMORA_TEST_PROVENANCE_VERIFY_DELAY_MS"] = c.delay_ms;
    const std::string outPath = tmp / "out", errPath = tmp / "err";
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    opts.out = out;
    opts.err = err;
    Spawned run({exe, "upgrade", "--yes"}, opts);
    ::close(out);
    ::close(err);
    ASSERT_TRUE(run.Started());
    // The fetch: the repository holds the first request. The verification:
    // the trusted root has been had (its target served) and the attempt
    // waits, a thread of the program asleep in the delay.
    const HttpFixture& repo = *c.repository;
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& line : repo.RequestLines()) {
        if (&repo == &silent) return true;
        if (line.find(" /targets/") != std::string::npos) {
          return run.AnyThreadBlockedIn(SYS_clock_nanosleep, CLOCK_REALTIME);
        }
      }
      return false;
    })) << ReadFile(outPath)
        << ReadFile(errPath);
    ASSERT_EQ(run.Poll(), -1) << ReadFile(outPath) << ReadFile(errPath);
    auto signalled = std::chrono::steady_clock::now();
    run.Signal(SIGTERM);
    // The request's own limit is 15 s, the verification's delay 30 s.
    EXPECT_EQ(run.Wait(std::chrono::seconds(20)), 4) << ReadFile(errPath);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
    const std::string errText = ReadFile(errPath);
    if (c.exact) {
      EXPECT_EQ(errText, c.error_start + "interrupted\n");
    } else {
      EXPECT_TRUE(errText.starts_with(c.error_start)) << errText;
      EXPECT_TRUE(errText.ends_with(": interrupted\n")) << errText;
    }
    EXPECT_EQ(ReadFile(outPath).find("SLSA provenance verified"), std::string::npos);
    ExpectUntouched();
  }
}

}  // namespace
}  // namespace velmora::testing
