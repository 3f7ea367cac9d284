// The release validator over the Sigstore verifier, on real bundles: the
// first attempt decides silently when it passes; otherwise one notice, then
// the second attempt's error.
#include "upgrade/sigstore_verifier.h"
#include "upgrade/validate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora::upgrade {
namespace {

std::string Fixture(const std::string& rel) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/provenance/" + rel,
                   std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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

struct Run {
  Status status;
  std::string err;
};

Run Validate(const VelmoraValidator& v, const std::string& archive) {
  std::ostringstream err;
  ValidateEnv env{
      .fetch_trusted_root = [] { return Result<std::string>(Fixture("real/trusted_root.json")); },
      .verifier = NewSigstoreVerifier(),
      .err = &err};
  Status st =
      v.Validate("delegator", archive,
                 Fixture("real/delegator-v2.1.0-binary-linux-amd64-push-v14.2.build.slsa"), env);
  return {st, err.str()};
}

TEST(SigstoreVerifierTest, RealBundleVerifiesOnTheFirstAttempt) {
  auto run = Validate(DelegatorValidator(),
                      Fixture("real/delegator-v2.1.0-binary-linux-amd64-push-v14.2"));
  EXPECT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.err, "");
}

TEST(SigstoreVerifierTest, FailuresGiveOneNoticeThenTheSecondError) {
  VelmoraValidator other_repo = DelegatorValidator();
  other_repo.WorkflowRepository = "slsa-framework/example-trw";
  struct Case {
    std::string name;
    VelmoraValidator validator;
    std::string archive;
    std::string cause;
  };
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

TEST(SigstoreVerifierTest, BuilderIdIsCheckedAfterTheSignatures) {
  VelmoraValidator v = DelegatorValidator();
  v.builderIDPrefix =
      "https://github.com/slsa-framework/example-trw/.github/workflows/"
      "builder_low-perms_slsa3.yml@refs/tags/";
  auto run = Validate(v, Fixture("real/delegator-v2.1.0-binary-linux-amd64-push-v14.2"));
  ASSERT_FALSE(run.status);
  EXPECT_TRUE(run.status.error().message().starts_with("unexpected builder ID: "));
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace velmora::upgrade
