// The release validator over the Sigstore verifier, on real bundles: the
// first attempt decides silently when it passes; otherwise one notice, then
// the second attempt's error.
#include "upgrade/sigstore_verifier.h"
#include "upgrade/validate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/context.h"
#include "upgrade/semver.h"

namespace velmora::upgrade {
namespace {

// Read in binary mode, because digests are taken over the exact bytes. A file that cannot be
// opened gives an empty string and no error here, so a wrong path shows up later as a failed
// verification.
std::string Fixture(const std::string& rel) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/provenance/" + rel,
                   std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The expectations that fit the recorded bundles; the tests below change one field at a time to
// provoke one particular refusal. The certificate identity is that of the shared generator
// workflow at any tag, while the repository and the workflow name are those of the project that
// called it. The builder prefix ends in "refs/tags/", which leaves the builder's tag open.
VelmoraValidator DelegatorValidator() {
  return VelmoraValidator{
      .CertificateIdentityRegex =
          R"(^https://github\.com/slsa-framework/slsa-github-generator/\.github/workflows/delegator_generic_slsa3\.yml@refs/tags/.*$)",
      .WorkflowRepository = "slsa-framework/example-package",
      .WorkflowName = ".github/workflows/verifier-e2e.all.workflow_dispatch.main.all.slsa3.yml",
      .certificateIssuer = "https://token.actions.githubusercontent.com",
      .builderIDPrefix =
          "https://github.com/slsa-framework/example-trw/.github/workflows/"
          "builder_high-perms_slsa3.yml@refs/tags/",
  };
}

// Keeps the verdict together with the notices written on the way, since an empty `err` is how the
// tests see that no second attempt was made.
struct Run {
  Result<VerifiedProvenance> status;
  std::string err;
};

// These two are both the file names of the archives and the stems of their bundles, which add
// ".build.slsa".
constexpr const char* kPush = "real/delegator-v2.1.0-binary-linux-amd64-push-v14.2";
constexpr const char* kDispatch = "real/delegator-v2.1.0-binary-linux-amd64-workflow_dispatch";

// By default the request names no release, as for a local archive, and the bundle is the one of
// the push run. An archive that does not belong to that run needs its own bundle passed in.
Run Validate(const VelmoraValidator& v, const std::string& archive,
             const ValidateRequest& request = {},
             const std::string& bundle = std::string(kPush) + ".build.slsa") {
  std::ostringstream err;
  ValidateEnv env{.fetch_trusted_root =
                      [](const net::Context&) {
                        // The trusted root is read from a recorded file, so the result does not
                        // hang on a download.
                        return Result<std::string>(Fixture("real/trusted_root.json"));
                      },
                  .verifier = NewSigstoreVerifier(),
                  .err = &err};
  auto st = v.Validate("delegator", archive, Fixture(bundle), env, request);
  return {st, err.str()};
}

TEST(SigstoreVerifierTest, RealBundleVerifiesOnTheFirstAttempt) {
  auto run = Validate(DelegatorValidator(),
                      Fixture("real/delegator-v2.1.0-binary-linux-amd64-push-v14.2"));
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.status->source_ref, "refs/tags/v14.2");
  EXPECT_EQ(run.err, "");
}

// The push run's bundle is bound to 14.2: a release check that found 14.3
// is refused, and so is the branch run's bundle for 14.2, each naming the ref
// and the version; both verify as local archives, and report their ref.
TEST(SigstoreVerifierTest, ReleaseIsBoundToTheTagOfItsVersion) {
  // `release` is what a release check found; without it the archive counts as local and its ref is
  // reported but not compared.
  struct Case {
    const char* run;
    std::optional<std::string> release;
    std::string ref;
    std::string error;  // "" for success
  } cases[] = {
      {kPush, "14.2", "refs/tags/v14.2", ""},
      {kPush, "14.3", "refs/tags/v14.2",
       R"(the provenance is of ref "refs/tags/v14.2", expected a tag of release 14.3.0)"},
      {kDispatch, "14.2", "refs/heads/main",
       R"(the provenance is of ref "refs/heads/main", expected a tag of release 14.2.0)"},
      {kPush, std::nullopt, "refs/tags/v14.2", ""},
      {kDispatch, std::nullopt, "refs/heads/main", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.run) + " / " + c.release.value_or("(local)"));
    ValidateRequest request;
    // "14.2" is read as 14.2.0, while the ref says v14.2. The first case passes, so the tag must
    // be compared as a version and not as text; the messages print the full form, such as 14.3.0.
    if (c.release) request.release = *ParseVersion(*c.release);
    auto run =
        Validate(DelegatorValidator(), Fixture(c.run), request, std::string(c.run) + ".build.slsa");
    // This holds for the refused cases too: a wrong ref is no reason for the second attempt, so
    // there is no notice.
    EXPECT_EQ(run.err, "");
    if (c.error.empty()) {
      ASSERT_TRUE(run.status) << run.status.error().message();
      EXPECT_EQ(run.status->source_ref, c.ref);
    } else {
      ASSERT_FALSE(run.status);
      EXPECT_EQ(run.status.error().message(), c.error);
    }
  }
}

// Both attempts fail for the same cause here. The notice carries the cause of the first, and the
// returned error carries that of the second behind its own prefix.
TEST(SigstoreVerifierTest, FailuresGiveOneNoticeThenTheSecondError) {
  VelmoraValidator other_repo = DelegatorValidator();
  other_repo.WorkflowRepository = "slsa-framework/example-trw";
  struct Case {
    std::string name;
    VelmoraValidator validator;
    std::string archive;
    std::string cause;
  };
  // The first case has no fixed cause, because its message contains a digest of the changed bytes;
  // the loop compares its beginning and end instead.
  const std::vector<Case> cases = {
      {"tampered archive", DelegatorValidator(), "hello!\n", ""},
      {"other repository", other_repo,
       Fixture("real/delegator-v2.1.0-binary-linux-amd64-push-v14.2"),
       R"(certificate identity: workflow repository "slsa-framework/example-package", expected "slsa-framework/example-trw")"},
  };
  for (const auto& c : cases) {
    auto run = Validate(c.validator, c.archive);
    ASSERT_FALSE(run.status) << c.name;
    const std::string& msg = run.status.error().message();
    ASSERT_TRUE(msg.starts_with("offline verification failed: ")) << msg;
    // Cutting off the prefix leaves the bare cause, which is then looked for in the notice of the
    // first attempt, so the two must agree word for word.
    std::string cause = msg.substr(std::string("offline verification failed: ").size());
    if (c.name == "tampered archive") {
      EXPECT_TRUE(cause.starts_with("artifact digest: sha256:")) << cause;
      EXPECT_TRUE(cause.ends_with(" is not a subject of the statement")) << cause;
    } else {
      EXPECT_EQ(cause, c.cause);
    }
    EXPECT_EQ(run.err,
              "Online verification failed: " + cause + ", falling back to offline verification\n");
  }
}

// The recorded builder is the high-perms one, so asking for low-perms fails although the
// signatures hold. The error has no "offline" prefix and no notice is written: the first attempt
// passed, and the mismatch was found after it.
TEST(SigstoreVerifierTest, BuilderIdIsCheckedAfterTheSignatures) {
  VelmoraValidator v = DelegatorValidator();
  v.builderIDPrefix =
      "https://github.com/slsa-framework/example-trw/.github/workflows/"
      "builder_low-perms_slsa3.yml@refs/tags/";
  auto run = Validate(v, Fixture(kPush));
  ASSERT_FALSE(run.status);
  EXPECT_TRUE(run.status.error().message().starts_with("unexpected builder ID: "));
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace velmora::upgrade
