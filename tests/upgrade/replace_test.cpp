/*
 * Runs performUpgrade on real files in a temporary directory and looks at what is left of the
 * installed executable, its ".bak" copy and its ".new" neighbour. The fixture writes an old
 * executable and an archive with the new one, and builds an environment whose streams, lock
 * directory and verifier belong to the test. The archive comes either from disk or from a fake
 * release service. After a success the target holds the new content and the backup the old; after
 * a failure the target must be as before. The last test covers the size cap of a download by
 * itself.
 */
#include "upgrade/replace.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "fakes/http_fixture.h"
#include "fakes/release_service.h"
#include "net/context.h"
#include "upgrade/release.h"
#include "upgrade/semver.h"
#include "upgrade_test_util.h"

namespace velmora::upgrade {
namespace {

using namespace testutil;
using fakes::ReleaseService;

// Bundle() puts this in front of its builder ID and Env() gives it to the validator as the
// expected prefix, so the two agree as long as both use this constant.
constexpr const char* kPrefix = "https://example.test/builder@refs/tags/";

// Stands in for the signature check: it accepts whatever it is given and records the artifact.
// Verify is const, hence the mutable field, and the fixture shares ownership of the object so that
// a test can read the record after the upgrade has ended.
class AcceptAll : public ProvenanceVerifier {
 public:
  Result<VerifiedProvenance> Verify(VerifierMode, std::string_view artifact, const ParsedBundle&,
                                    std::string_view, const ProvenanceIdentity&,
                                    std::chrono::steady_clock::time_point) const override {
    // The view is copied because the tests read it after the call, when the bytes behind it may be
    // gone.
    seen = std::string(artifact);
    return VerifiedProvenance{.source_ref = ref};
  }
  mutable std::string seen;
  // This has to be a tag of the release being installed, here 99.0.0, because the validator
  // compares the two when a release was asked for.
  std::optional<std::string> ref = "refs/tags/v99.0.0";
};

// The smallest bundle these tests need: an envelope whose payload is the Base64 form of a
// statement holding nothing but the builder ID, which comes out as kPrefix followed by "v99". It
// carries no signatures, and AcceptAll asks for none.
std::string Bundle() {
  return "{\"dsseEnvelope\":{\"payload\":\"" +
         base::Base64Encode(std::string(R"({"predicate":{"runDetails":{"builder":{"id":")") +
                            kPrefix + "v99\"}}}}") +
         "\"}}";
}

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "bin");
    fs::create_directories(tmp / "src");
    target = tmp / "bin/velmora";
    WriteFile(target, "old executable");
    WriteFile(tmp / "src/velmora-linux-amd64", "new executable");
    // The bytes are kept as well as written to disk, since tests compare their size and content
    // with what performUpgrade reports and verifies.
    archive = TarGz(tmp / "src", "velmora-linux-amd64");
    WriteFile(tmp / "velmora-linux-amd64.tar.gz", archive);
  }

  // The environment points at the fixture's streams and verifier, so it must not outlive the test.
  // An empty `exe` means the installed target; a test passes another path to start from a symbolic
  // link.
  UpgradeEnv Env(std::string exe = "") {
    UpgradeEnv env;
    env.out = &out;
    env.err = &err;
    // The path is chosen and copied when Env() is called, so a later change to `target` does not
    // reach an environment already made.
    env.executable_path = [p = exe.empty() ? target : exe] { return Result<std::string>(p); };
    // SetUp does not create this directory, so performUpgrade has to cope with its absence.
    env.lock_dir = tmp / "cache/velmora";
    env.validator.builderIDPrefix = kPrefix;
    // An empty JSON object is enough as trusted root, because AcceptAll looks at the artifact
    // alone.
    env.validate.fetch_trusted_root = [](const net::Context&) { return Result<std::string>("{}"); };
    env.validate.verifier = verifier;
    env.validate.err = &err;
    return env;
  }

  // A failed upgrade has to remove its backup as well, not just keep the old content. Loops over
  // several failures rely on this: each case starts from the state the one before left behind.
  void ExpectUntouched() {
    EXPECT_EQ(ReadFile(target), "old executable");
    EXPECT_FALSE(fs::exists(target + ".new"));
    EXPECT_FALSE(fs::exists(target + ".bak"));
  }

  TempDir tmp;
  std::string target;
  std::string archive;
  std::ostringstream out, err;
  std::shared_ptr<AcceptAll> verifier = std::make_shared<AcceptAll>();
};

TEST_F(ReplaceTest, LocalTarballReplacesInPlaceAndKeepsTheBackup) {
  // An unusual mode makes it visible that the backup takes over the permissions of the original.
  fs::permissions(target, fs::perms(0750));
  Status st =
      performUpgrade(buildLocalTarballOutcome(tmp / "velmora-linux-amd64.tar.gz", ""), Env());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadFile(target), "new executable");
  EXPECT_EQ(ReadFile(target + ".bak"), "old executable");
  EXPECT_EQ(fs::status(target + ".bak").permissions(), fs::perms(0750));
  EXPECT_FALSE(fs::exists(target + ".new"));
  // The text also fixes the order: the backup is announced before the install starts. The size is
  // that of the packed archive, and the empty bundle path is what leads to the line about skipped
  // verification.
  EXPECT_EQ(out.str(), "Creating backup: " + target + ".bak\n" +
                           "Installing from local tarball: " + tmp / "velmora-linux-amd64.tar.gz" +
                           "\n" + "Using local tarball (" + std::to_string(archive.size()) +
                           " bytes); skipping SLSA provenance verification.\n" +
                           "Backup preserved at: " + target + ".bak\n");
  // No write-test file is left behind.
  for (const auto& e : fs::directory_iterator(tmp / "bin")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".velmora-write-test-"));
  }
}

TEST_F(ReplaceTest, AnyFailureLeavesTheExecutableAsItWas) {
  fs::create_directories(tmp / "other");
  WriteFile(tmp / "other/something-else", "x");
  WriteFile(tmp / "other.tar.gz", TarGz(tmp / "other", "something-else"));
  // The content is the good archive; the file name alone makes it an unsupported format.
  WriteFile(tmp / "velmora-linux-amd64.tgz", archive);
  fs::create_directories(tmp / "link");
  // The entry has the right name but is a link, and unpacking must refuse it rather than install a
  // link to another program.
  fs::create_symlink("/bin/sh", tmp / "link/velmora-linux-amd64");
  WriteFile(tmp / "link.tar.gz", TarGz(tmp / "link", "velmora-linux-amd64"));
  WriteFile(tmp / "bundle.slsa", Bundle());

  // `error` is the beginning of the message. The cases that end in ": " are followed by a reason
  // from reading the file, which is not compared.
  struct Case {
    std::string tarball;
    std::string bundle;
    std::string error;
    bool useDefaultVerifier = false;
  } cases[] = {
      {tmp / "other.tar.gz", "",
       "failed to extract binary from tarball: executable velmora-linux-amd64 not found in "
       "archive"},
      {tmp / "velmora-linux-amd64.tgz", "",
       "failed to extract binary from tarball: unsupported archive format: "
       "velmora-linux-amd64.tgz"},
      {tmp / "link.tar.gz", "",
       "failed to extract binary from tarball: archive entry velmora-linux-amd64 is not a regular "
       "file"},
      {tmp / "missing.tar.gz", "", "failed to read local tarball " + tmp / "missing.tar.gz" + ": "},
      {tmp / "velmora-linux-amd64.tar.gz", tmp / "missing.slsa",
       "failed to read local provenance bundle " + tmp / "missing.slsa" + ": "},
      {tmp / "velmora-linux-amd64.tar.gz", tmp / "bundle.slsa",
       "SLSA provenance verification failed for local tarball: offline verification failed: "
       "provenance verification is not available in this build",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tarball + " " + c.bundle);
    UpgradeEnv env = Env();
    // Without a verifier a given bundle makes the upgrade fail; it is not treated like a missing
    // bundle, which would skip verification.
    if (c.useDefaultVerifier) env.validate.verifier = nullptr;
    Status st = performUpgrade(buildLocalTarballOutcome(c.tarball, c.bundle), env);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    ExpectUntouched();
  }
}

// The new executable is renamed over the old one only once it is runnable: a
// failure to make it so, or to rename it, leaves the old executable as it was
// and nothing beside it, on both staging roads (unnamed and named files).
TEST_F(ReplaceTest, NewExecutableThatCannotBeInstalledLeavesTheOldOne) {
  fs::permissions(target, fs::perms(0750));
  // Two failing steps on two staging roads give four runs, all on the same target, so a run that
  // left something behind would upset the next one too.
  for (const std::string step : {"chmod", "rename"}) {
    for (bool named : {false, true}) {
      SCOPED_TRACE(step + (named ? ", named" : ", unnamed"));
      UpgradeEnv env = Env();
      if (named) {
        // Setting this variable to "1" selects the named road; other names read as empty, which
        // keeps the real environment out of the test.
        env.lookup_env = [](const char* name) {
          return std::string(name) == "VELMORA_TEST_NO_TMPFILE" ? "1" : "";
        };
      }
      // The hook is called with the name of the step about to run. It refuses the chosen one and
      // lets the others pass, so with "rename" the chmod step still succeeds first.
      env.fail_point = [step](std::string_view at) -> Status {
        if (at == step) return Failf("{} refused", at);
        return Ok();
      };
      Status st =
          performUpgrade(buildLocalTarballOutcome(tmp / "velmora-linux-amd64.tar.gz", ""), env);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "failed to install new binary: " + step + " refused");
      EXPECT_EQ(ReadFile(target), "old executable");
      EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
      // The whole directory is listed instead of probing for ".new" and ".bak", so that a leftover
      // under any other name is noticed as well.
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(tmp / "bin")) {
        left.push_back(e.path().filename());
      }
      EXPECT_EQ(left, std::vector<std::string>{"velmora"});
    }
  }
}

// The program is started through a link, and the file behind it must be replaced. Had the new file
// been renamed over the link itself, the link would have become a regular file and the target
// would still hold the old content.
TEST_F(ReplaceTest, SymlinkedInstallationIsReplacedAtItsTarget) {
  fs::create_directories(tmp / "links");
  std::string link = tmp / "links/velmora";
  fs::create_symlink(target, link);
  Status st =
      performUpgrade(buildLocalTarballOutcome(tmp / "velmora-linux-amd64.tar.gz", ""), Env(link));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadFile(target), "new executable");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), target);
  EXPECT_NE(out.str().find("Recreated symlink: " + link + " -> " + target + "\n"),
            std::string::npos);
}

TEST_F(ReplaceTest, SecondUpgradeFailsAtOnceWhileTheLockIsHeld) {
  fs::create_directories(tmp / "cache/velmora");
  // The test takes the same lock file that Env() leads performUpgrade to, so the directory has to
  // be created first.
  auto held = UpgradeLock::Acquire(tmp / "cache/velmora/upgrade.lock");
  ASSERT_TRUE(held);
  Status st =
      performUpgrade(buildLocalTarballOutcome(tmp / "velmora-linux-amd64.tar.gz", ""), Env());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "another upgrade is already in progress: lock file already exists: " +
                tmp / "cache/velmora/upgrade.lock" + " (held by another upgrade)");
  ExpectUntouched();
  // A lock file left by a process that died blocks nothing.
  { auto gone = std::move(*held); }
  // Moving the lock into an object that ends with its block releases it, although `held` still
  // exists, and the same upgrade now goes through.
  EXPECT_TRUE(
      performUpgrade(buildLocalTarballOutcome(tmp / "velmora-linux-amd64.tar.gz", ""), Env()));
}

TEST_F(ReplaceTest, ReleaseDownloadVerifiesThenInstalls) {
  REQUIRE_TEST_SEAMS();
  ReleaseService svc;
  svc.Add("latest", "velmora-linux-amd64.tar.gz",
          {.version = "99.0.0", .archive = archive, .bundle = Bundle()});
  // The outcome is filled by hand in place of a call to checkUpgrade. `Current` stays unset, so
  // installing a release must not depend on it.
  UpgradeOutcome o;
  o.UpdateAvailable = true;
  o.Latest = *ParseVersion("99.0.0");
  o.Tag = "latest";
  o.BaseURL = svc.URL() + "/tag/latest";
  o.AssetName = "velmora-linux-amd64.tar.gz";
  o.ExecutableName = "velmora-linux-amd64";

  Status st = performUpgrade(o, Env());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadFile(target), "new executable");
  // What is verified is the archive as downloaded, byte for byte, not the executable unpacked from
  // it.
  EXPECT_EQ(verifier->seen, archive);
  EXPECT_EQ(out.str(), "Creating backup: " + target +
                           ".bak\nDownloading and installing 99.0.0...\n" +
                           "Verifying SLSA provenance...\n✓ SLSA provenance verified\n" +
                           "Backup preserved at: " + target + ".bak\n");

  // The first two cases fail on an HTTP status for the archive and for the bundle; the third
  // breaks off in the middle of the body, so its message names the request instead of a status.
  struct Case {
    ReleaseService::Mode archive, bundle;
    std::string error;
  } cases[] = {
      {ReleaseService::Mode::kNotFound, ReleaseService::Mode::kNormal,
       "failed to download binary for validation: HTTP 404"},
      {ReleaseService::Mode::kNormal, ReleaseService::Mode::kNotFound,
       "failed to download provenance bundle: HTTP 404"},
      {ReleaseService::Mode::kTruncated, ReleaseService::Mode::kNormal,
       "failed to download binary for validation: Get "},
  };
  for (const auto& c : cases) {
    // The upgrade above succeeded, and it left a new executable and a backup. Both are reset so
    // that ExpectUntouched can tell whether the failing run changed anything.
    WriteFile(target, "old executable");
    fs::remove(target + ".bak");
    svc.SetArchiveMode(c.archive);
    svc.SetBundleMode(c.bundle);
    Status failed = performUpgrade(o, Env());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with(c.error)) << failed.error().message();
    ExpectUntouched();
  }
}

TEST(DownloadTest, CapIsEnforced) {
  REQUIRE_TEST_SEAMS();
  // The body is 3 MiB (3 << 20 = 3145728 bytes): a cap of 2 MiB has to refuse it, and a cap of 4
  // MiB has to deliver it whole.
  fakes::HttpFixture big(fakes::HttpFixture::Reply(200, "OK", std::string(3 << 20, 'x')));
  auto r = downloadWithContext(nullptr, big.URL("/a"), 2 << 20, base::ProcessEnv, net::Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the download exceeds the limit of 2 MiB");
  auto fits =
      downloadWithContext(nullptr, big.URL("/a"), 4 << 20, base::ProcessEnv, net::Context());
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->size(), size_t(3) << 20);
  // Only plain http through the test seam; never another scheme.
  EXPECT_FALSE(downloadWithContext(nullptr, "file:///etc/passwd", 1 << 20, base::ProcessEnv,
                                   net::Context()));
}

}  // namespace
}  // namespace velmora::upgrade
