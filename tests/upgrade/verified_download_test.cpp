// The whole download road with real signatures: a release service and a TUF
// repository on loopback, a bundle signed for the archive by a certificate
// authority of the test's own, verified by the program's own verifier.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/environ.h"
#include "base/error.h"
#include "fakes/http_fixture.h"
#include "fakes/release_service.h"
#include "net/context.h"
#include "provenance/support/fixture_gen.h"
#include "support/scoped_env.h"
#include "tuf_repo.h"
#include "upgrade/release.h"
#include "upgrade/replace.h"
#include "upgrade/semver.h"
#include "upgrade/settings.h"
#include "upgrade/sigstore_verifier.h"
#include "upgrade/tuf.h"
#include "upgrade/validate.h"
#include "upgrade_test_util.h"

namespace velmora::upgrade {
namespace {

using namespace testutil;
using fakes::ReleaseService;

// Each test gets its own directory, old executable, signed archive and TUF repository. The fixture
// made in SetUp also supplies the policy that Env puts in the validator, so a test that signs
// again with other options is still judged by the first signer's policy.
class VerifiedDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "bin");
    fs::create_directories(tmp / "src");
    target = tmp / "bin/velmora";
    WriteFile(target, "old executable");
    WriteFile(tmp / "src/velmora-linux-amd64", "new executable");
    // This one string is both what gets signed and what the release service hands out, so the
    // digest in the bundle can match the download. The member's name has to equal ExecutableName
    // in Outcome.
    archive = TarGz(tmp / "src", "velmora-linux-amd64");
    provenance::testing::FixtureOptions opts;
    opts.artifact = archive;
    opts.source_ref = "refs/tags/v99.0.0";
    fixture = provenance::testing::MakeFixture(opts);
    // The trusted root is set before Publish here and in the loops below, so that what is
    // published holds the root of the current signer.
    tuf.target = fixture.trusted_root_json;
    tuf.Publish(1, 1, 1);
  }

  // The environment of performUpgrade with the validator's settings for the
  // fixture's signer and the trust root from the loopback TUF repository.
  UpgradeEnv Env(const std::string& tufURL) {
    // The result points at out, err and target of the test object, so it must not be used after
    // the test. The TUF root is read at the time of the call, so the tests call Env after the last
    // Publish.
    UpgradeEnv env;
    env.out = &out;
    env.err = &err;
    env.executable_path = [this] { return Result<std::string>(target); };
    env.lock_dir = tmp / "cache/velmora";
    env.validator = VelmoraValidator{
        .CertificateIdentityRegex = fixture.policy.san_regex,
        .WorkflowRepository = fixture.policy.workflow_repository,
        .WorkflowName = fixture.policy.workflow_name,
        .certificateIssuer = fixture.policy.issuer,
        .builderIDPrefix = fixture.builder_prefix,
    };
    UpgradeSettings s;
    s.tuf_repository_url = tufURL;
    s.tuf_initial_root = tuf.Root();
    // Captures s by value: the lambda runs after Env has returned, when a reference to the local
    // would dangle.
    env.validate.fetch_trusted_root = [s](const net::Context& ctx) {
      return FetchTrustedRoot(s, base::ProcessEnv, ctx);
    };
    env.validate.verifier = NewSigstoreVerifier();
    env.validate.err = &err;
    return env;
  }

  UpgradeOutcome Outcome(const ReleaseService& svc) {
    UpgradeOutcome o;
    o.UpdateAvailable = true;
    o.Latest = *ParseVersion("99.0.0");
    // The tag differs from the version on purpose. The ref in the certificate is compared with
    // release 99.0.0 from Latest, so "latest" in the URL does not have to appear in the signed
    // provenance.
    o.Tag = "latest";
    o.BaseURL = svc.URL() + "/tag/latest";
    o.AssetName = "velmora-linux-amd64.tar.gz";
    o.ExecutableName = "velmora-linux-amd64";
    return o;
  }

  TempDir tmp;
  testing::ScopedEnv env_;
  std::string target, archive;
  provenance::testing::Fixture fixture;
  OwnRepo tuf;
  std::ostringstream out, err;
};

// Holds the repository by reference, so a running server shows what a test publishes later. The
// OwnRepo must outlive the server.
fakes::HttpFixture::Handler Serve(OwnRepo& repo) {
  return [&repo](const fakes::HttpFixture::Request& r) {
    // Keys have no leading slash: a request for "/a/b" looks up "a/b". A TUF client probes for the
    // next root version until none is found, so a missing file has to answer 404.
    auto it = repo.files.find(r.target.substr(1));
    if (it == repo.files.end()) return fakes::HttpFixture::Reply(404, "Not Found", "");
    return fakes::HttpFixture::Reply(200, "OK", it->second);
  };
}

TEST_F(VerifiedDownloadTest, SignedReleaseIsVerifiedThenInstalled) {
  REQUIRE_TEST_SEAMS();
  env_.Set("XDG_CACHE_HOME", tmp / "cache");
  fakes::HttpFixture repo(Serve(tuf));
  ReleaseService svc;
  svc.Add("latest", "velmora-linux-amd64.tar.gz",
          {.version = "99.0.0", .archive = archive, .bundle = fixture.bundle_json});
  Status st = performUpgrade(Outcome(svc), Env(repo.URL("")));
  ASSERT_TRUE(st) << st.error().message() << "\n" << err.str();
  EXPECT_EQ(ReadFile(target), "new executable");
  // One search string for all three lines, so they must be adjacent and in this order.
  EXPECT_NE(out.str().find("Downloading and installing 99.0.0...\nVerifying SLSA provenance...\n"
                           "✓ SLSA provenance verified\n"),
            std::string::npos)
      << out.str();
}

TEST_F(VerifiedDownloadTest, BundleOfAnotherArchiveOrSignerIsRefused) {
  REQUIRE_TEST_SEAMS();
  env_.Set("XDG_CACHE_HOME", tmp / "cache");
  fakes::HttpFixture repo(Serve(tuf));
  provenance::testing::FixtureOptions otherArtifact;  // signs other bytes
  otherArtifact.source_ref = "refs/tags/v99.0.0";
  provenance::testing::FixtureOptions otherRepo;
  otherRepo.artifact = archive;
  otherRepo.source_ref = "refs/tags/v99.0.0";
  otherRepo.workflow_repository = "someone/else";
  // The first bundle comes from the expected workflow but covers other bytes; the second covers
  // the right bytes but names repository "someone/else", which the policy from SetUp does not
  // accept.
  for (const auto& opts : {otherArtifact, otherRepo}) {
    auto other = provenance::testing::MakeFixture(opts);
    // The same trust root serves both fixtures only when they share it; put
    // this fixture's root in the repository.
    tuf.files.clear();
    tuf.target = other.trusted_root_json;
    tuf.Publish(1, 1, 1);
    ReleaseService svc;
    svc.Add("latest", "velmora-linux-amd64.tar.gz",
            {.version = "99.0.0", .archive = archive, .bundle = other.bundle_json});
    Status st = performUpgrade(Outcome(svc), Env(repo.URL("")));
    ASSERT_FALSE(st);
    // Only the prefix is compared, since the two cases fail for different reasons behind it.
    EXPECT_TRUE(st.error().message().starts_with(
        "SLSA provenance verification failed: offline verification failed: "))
        << st.error().message();
    EXPECT_EQ(ReadFile(target), "old executable");
    // No backup means the refusal came before the replacement began to move files.
    EXPECT_FALSE(fs::exists(target + ".bak"));
    // Both rounds publish the same version numbers with different contents, so metadata cached
    // from the first must not be found in the second.
    fs::remove_all(tmp / "cache");  // a fresh TUF cache for the next repository
  }
}

// A release signed by the right workflow is still refused when its
// certificate is of another run than the tag of the version found: another
// tag, a branch, or no ref at all. The legacy workflow-ref extension counts
// where the newer one is missing.
TEST_F(VerifiedDownloadTest, ReleaseOfAnotherRunIsRefused) {
  REQUIRE_TEST_SEAMS();
  struct Case {
    std::string ref;
    bool legacy_only;
    std::string error;  // "" for success
  };
  // The fourth case shows that the legacy extension is really read: its error quotes
  // "refs/heads/main" and does not say that no ref is named. The one success stays last because it
  // overwrites target, which is not restored between cases, while each refusal expects "old
  // executable" there.
  const std::vector<Case> cases = {
      {"refs/tags/v98.0.0", false,
       R"(the provenance is of ref "refs/tags/v98.0.0", expected a tag of release 99.0.0)"},
      {"refs/heads/main", false,
       R"(the provenance is of ref "refs/heads/main", expected a tag of release 99.0.0)"},
      {"", false, "the provenance names no ref, expected a tag of release 99.0.0"},
      {"refs/heads/main", true,
       R"(the provenance is of ref "refs/heads/main", expected a tag of release 99.0.0)"},
      {"refs/tags/v99.0.0", true, ""},
  };
  fakes::HttpFixture repo(Serve(tuf));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref + (c.legacy_only ? " (legacy)" : ""));
    // A separate cache for each case, cache1 to cache5, does the work of the removal in the test
    // above.
    env_.Set("XDG_CACHE_HOME", tmp / ("cache" + std::to_string(++n)));
    provenance::testing::FixtureOptions opts;
    opts.artifact = archive;
    opts.source_ref = c.ref;
    opts.source_ref_legacy_only = c.legacy_only;
    auto signed_ = provenance::testing::MakeFixture(opts);
    tuf.files.clear();
    tuf.target = signed_.trusted_root_json;
    tuf.Publish(1, 1, 1);
    ReleaseService svc;
    svc.Add("latest", "velmora-linux-amd64.tar.gz",
            {.version = "99.0.0", .archive = archive, .bundle = signed_.bundle_json});
    // Both streams belong to the test object and collect text over all cases; without the reset,
    // the checks below would also see output of earlier rounds.
    out.str("");
    err.str("");
    Status st = performUpgrade(Outcome(svc), Env(repo.URL("")));
    // Holds for refusals too: the reason comes back in the Status and is not printed to err.
    EXPECT_EQ(err.str(), "");
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(ReadFile(target), "new executable");
      continue;
    }
    ASSERT_FALSE(st);
    // The whole message is compared, and it lacks "offline verification failed": the signature and
    // signer were accepted, and the ref alone caused the refusal.
    EXPECT_EQ(st.error().message(), "SLSA provenance verification failed: " + c.error);
    EXPECT_EQ(out.str().find("SLSA provenance verified"), std::string::npos) << out.str();
    EXPECT_EQ(ReadFile(target), "old executable");
    EXPECT_FALSE(fs::exists(target + ".bak"));
  }
}

}  // namespace
}  // namespace velmora::upgrade
