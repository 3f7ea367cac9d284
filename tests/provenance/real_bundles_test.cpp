// Real bundles made by the public Sigstore services must verify, or fail for
// the reason their provenance note gives.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "provenance/bundle.h"
#include "provenance/checks.h"
#include "provenance/trusted_root.h"
#include "provenance/verify.h"
#include "support/run.h"

namespace velmora::provenance {
namespace {

// `rel` is taken from tests/fixtures/provenance in the source tree, so callers pass paths such as
// "real/trusted_root.json".
std::string Fixture(const std::string& rel) {
  return testing::ReadFile(std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/provenance/" + rel);
}

// The SAN names the reusable workflow that signed, while `workflow_repository` names the
// repository that called it, so the two differ. The regex is anchored at both ends with its dots
// escaped; only the tag is left open.
const IdentityPolicy kDelegator{
    .san_regex =
        R"(^https://github\.com/slsa-framework/slsa-github-generator/\.github/workflows/delegator_generic_slsa3\.yml@refs/tags/.*$)",
    .issuer = "https://token.actions.githubusercontent.com",
    .workflow_repository = "slsa-framework/example-package",
    .workflow_name = ".github/workflows/verifier-e2e.all.workflow_dispatch.main.all.slsa3.yml",
};

// As above, the signing workflow lives in another repository than the one released.
// `workflow_name` holds whatever name the certificate carries: a plain title here, a file path in
// kDelegator.
const IdentityPolicy kRulesLint{
    .san_regex =
        R"(^https://github\.com/bazel-contrib/\.github/\.github/workflows/release_ruleset\.yaml@refs/tags/.*$)",
    .issuer = "https://token.actions.githubusercontent.com",
    .workflow_repository = "aspect-build/rules_lint",
    .workflow_name = "Release",
};

// The two workflow fields are left unset, which asks nothing of those extensions. The
// intoto-with-custom-trust-root bundle passes under this policy and fails once a repository is
// required.
const IdentityPolicy kBeacon{
    .san_regex =
        R"(^https://github\.com/sigstore-conformance/extremely-dangerous-public-oidc-beacon/\.github/workflows/extremely-dangerous-oidc-beacon\.yml@refs/heads/main$)",
    .issuer = "https://token.actions.githubusercontent.com",
};

// The first failure is returned unchanged, whether it comes from the root, the bundle or the check
// itself, so a test can match the message of any stage. The root is parsed first, so a bundle
// parse error also shows that the root was readable.
Result<VerifiedStatement> Verify(const std::string& artifact, const std::string& bundle_json,
                                 const std::string& root_json, const IdentityPolicy& policy,
                                 VerifierMode mode) {
  auto root = ParseTrustedRoot(root_json);
  if (!root) return std::unexpected(root.error());
  auto bundle = ParseBundle(bundle_json);
  if (!bundle) return std::unexpected(bundle.error());
  // `in` points at the local `bundle` and `root`, which must stay alive until VerifyBundle
  // returns.
  VerifyInput in{.artifact_sha256 = ArtifactDigest(artifact),
                 .bundle = &*bundle,
                 .root = &*root,
                 .identity = policy};
  return VerifyBundle(in, mode);
}

// `artifact` and `bundle` are fixture paths here, not contents; the tests pass them through
// Fixture() before verifying.
struct RealCase {
  std::string artifact;
  std::string bundle;
  IdentityPolicy policy;
  // Ends just before the tag name, so a case does not pin the builder's version.
  std::string builder_prefix;
  std::string source_ref = "";  // the ref of the run, as the certificate names it
};

TEST(RealBundles, VerifyWithBothVerifiers) {
  // In the delegator cases three repositories play a part: the signer in the SAN, the caller in
  // the policy and the builder in `builder_prefix`. The rules_lint run was started from a branch,
  // so its ref is not the release tag.
  const std::vector<RealCase> cases = {
      {"real/delegator-v2.1.0-binary-linux-amd64-push-v14.2",
       "real/delegator-v2.1.0-binary-linux-amd64-push-v14.2.build.slsa", kDelegator,
       "https://github.com/slsa-framework/example-trw/.github/workflows/"
       "builder_high-perms_slsa3.yml@refs/tags/",
       "refs/tags/v14.2"},
      {"real/delegator-v2.1.0-binary-linux-amd64-workflow_dispatch",
       "real/delegator-v2.1.0-binary-linux-amd64-workflow_dispatch.build.slsa", kDelegator,
       "https://github.com/slsa-framework/example-trw/.github/workflows/"
       "builder_high-perms_slsa3.yml@refs/tags/",
       "refs/heads/main"},
      {"real/rules_lint-v1.3.1.tar.gz", "real/rules_lint-v1.3.1.tar.gz.intoto.jsonl", kRulesLint,
       "https://github.com/bazel-contrib/.github/.github/workflows/release_ruleset.yaml@refs/"
       "tags/",
       "refs/heads/publish-to-bcr"},
  };
  const std::string root = Fixture("real/trusted_root.json");
  for (const auto& c : cases) {
    for (VerifierMode mode : {VerifierMode::kOnline, VerifierMode::kOffline}) {
      auto r = Verify(Fixture(c.artifact), Fixture(c.bundle), root, c.policy, mode);
      // ASSERT, not EXPECT, because the checks below read through `r`, which must hold a value.
      ASSERT_TRUE(r) << c.bundle << ": " << r.error().message();
      // rfind with position 0 can match only at the start, so this is a prefix test: 0 when the id
      // begins with the prefix, npos otherwise.
      EXPECT_EQ(r->builder_id.rfind(c.builder_prefix, 0), 0u) << r->builder_id;
      EXPECT_EQ(r->source_ref, c.source_ref) << c.bundle;
      EXPECT_GE(r->counts.scts, 1);
      EXPECT_EQ(r->counts.tlog_entries, 1);
      EXPECT_EQ(r->counts.integrated_timestamps, 1);
    }
  }
}

TEST(RealBundles, FailForTheGivenReason) {
  const std::string root = Fixture("real/trusted_root.json");
  // One good bundle serves all the cases. Only the artifact or one policy field changes, so a
  // failure can be put down to that single change.
  const std::string bundle =
      Fixture("real/delegator-v2.1.0-binary-linux-amd64-push-v14.2.build.slsa");
  const std::string artifact = Fixture("real/delegator-v2.1.0-binary-linux-amd64-push-v14.2");
  IdentityPolicy other_repo = kDelegator;
  other_repo.workflow_repository = "slsa-framework/example-trw";
  IdentityPolicy other_name = kDelegator;
  other_name.workflow_name = "Release";
  // Unlike in RealCase, `artifact` holds the bytes themselves: "hello!\n" is hashed as it stands.
  struct Case {
    std::string name;
    std::string artifact;
    IdentityPolicy policy;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"other bytes", "hello!\n", kDelegator, "artifact digest: sha256:"},
      {"other repository", artifact, other_repo,
       R"(certificate identity: workflow repository "slsa-framework/example-package", expected "slsa-framework/example-trw")"},
      {"other workflow name", artifact, other_name, "certificate identity: workflow name"},
  };
  for (const auto& c : cases) {
    for (VerifierMode mode : {VerifierMode::kOnline, VerifierMode::kOffline}) {
      auto r = Verify(c.artifact, bundle, root, c.policy, mode);
      ASSERT_FALSE(r) << c.name;
      // A substring match lets a case give only the telling part of the message, for example
      // stopping at "sha256:" before the digest.
      EXPECT_NE(r.error().message().find(c.want), std::string::npos)
          << c.name << ": " << r.error().message();
    }
  }
}

// Without its inclusion promise nothing vouches for an entry's integrated
// time (the proof covers the body only), so a time moved by one second must
// not pass as verified, nor the unmoved one.
TEST(RealBundles, AnEntryWithoutItsPromiseYieldsNoVerifiedTime) {
  // The last field, `builder_prefix`, is empty because this test expects no statement to compare
  // it with.
  const std::vector<RealCase> cases = {
      {"real/delegator-v2.1.0-binary-linux-amd64-push-v14.2",
       "real/delegator-v2.1.0-binary-linux-amd64-push-v14.2.build.slsa", kDelegator, ""},
      {"real/rules_lint-v1.3.1.tar.gz", "real/rules_lint-v1.3.1.tar.gz.intoto.jsonl", kRulesLint,
       ""},
  };
  const std::string root = Fixture("real/trusted_root.json");
  for (const auto& c : cases) {
    // The unshifted run shows that the missing promise is enough to cause the failure, without any
    // change to the time.
    for (int64_t shift : {1, 0}) {
      // Parsed afresh for each shift, so the second added in the first run does not carry over to
      // the second run.
      nlohmann::json doc = nlohmann::json::parse(Fixture(c.bundle));
      nlohmann::json& entry = doc["verificationMaterial"]["tlogEntries"][0];
      // The proof has to be there, or the test would not show that a proof alone leaves the time
      // unverified.
      ASSERT_TRUE(entry.contains("inclusionProof")) << c.bundle;
      entry.erase("inclusionPromise");
      // The bundle stores the time as a decimal string, so it is read as a number, shifted and
      // written back as a string: "1700000000" becomes "1700000001".
      entry["integratedTime"] =
          std::to_string(std::stoll(entry["integratedTime"].get<std::string>()) + shift);
      for (VerifierMode mode : {VerifierMode::kOnline, VerifierMode::kOffline}) {
        auto r = Verify(Fixture(c.artifact), doc.dump(), root, c.policy, mode);
        ASSERT_FALSE(r) << c.bundle << " shifted by " << shift;
        // The whole message is compared, so a refusal at another step, such as the log entry
        // check, does not count as a pass.
        EXPECT_EQ(r.error().message(),
                  "certificate chain: no verified timestamp to check the certificate at");
      }
    }
  }
}

TEST(ConformanceBundles, PassAndFailAsMarked) {
  // kBeacon plus the repository and workflow name, for the bundles whose certificates are expected
  // to carry those extensions.
  const IdentityPolicy with_workflow{
      .san_regex = kBeacon.san_regex,
      .issuer = kBeacon.issuer,
      .workflow_repository = "sigstore-conformance/extremely-dangerous-public-oidc-beacon",
      .workflow_name = "Extremely dangerous OIDC beacon",
  };
  struct Case {
    std::string dir;
    IdentityPolicy policy;
    std::string want;  // empty: must verify
  };
  // Where several differences could be reported, `want` is just the common "log entry body"; the
  // mismatch-sig case asks for the exact difference.
  const std::vector<Case> cases = {
      {"happy-path-intoto-in-dsse-v3", with_workflow, ""},
      {"intoto-with-custom-trust-root", kBeacon, ""},
      {"dsse-invalid-sig_fail", with_workflow, "DSSE signature: does not verify"},
      {"dsse-mismatch-envelope_fail", with_workflow, "log entry body"},
      {"dsse-mismatch-sig_fail", with_workflow, "log entry body: its signatures differ"},
      {"intoto-expired-certificate_fail", kBeacon, "is outside the certificate's validity"},
      {"intoto-log-entry-mismatch_fail", kBeacon, "log entry body"},
      {"bundle-malformed-json_fail", kBeacon, "failed to parse bundle"},
      {"bundle-unknown-version_fail", kBeacon, "unsupported bundle media type"},
  };
  for (const auto& c : cases) {
    std::string dir = "conformance/" + c.dir + "/";
    // A case may bring its own artifact; the others share conformance/a.txt.
    std::string artifact = testing::PathExists(std::string(VELMORA_SOURCE_DIR) +
                                               "/tests/fixtures/provenance/" + dir + "artifact")
                               ? Fixture(dir + "artifact")
                               : Fixture("conformance/a.txt");
    // Likewise a case's own trusted root takes precedence, and the root of the real bundles is the
    // fallback.
    std::string root =
        testing::PathExists(std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/provenance/" + dir +
                            "trusted_root.json")
            ? Fixture(dir + "trusted_root.json")
            : Fixture("real/trusted_root.json");
    for (VerifierMode mode : {VerifierMode::kOnline, VerifierMode::kOffline}) {
      auto r = Verify(artifact, Fixture(dir + "bundle.sigstore.json"), root, c.policy, mode);
      if (c.want.empty()) {
        // gtest evaluates the streamed message only when the expectation fails, so error() is not
        // called on a result that holds a value.
        EXPECT_TRUE(r) << c.dir << ": " << r.error().message();
      } else {
        ASSERT_FALSE(r) << c.dir;
        EXPECT_NE(r.error().message().find(c.want), std::string::npos)
            << c.dir << ": " << r.error().message();
      }
    }
  }
}

TEST(ConformanceBundles, CertificatesWithoutWorkflowExtensionsFailWhenOneIsRequired) {
  // Only the repository is added to a policy under which this same bundle verifies in the test
  // above, so the missing extension must be what makes it fail.
  IdentityPolicy p = kBeacon;
  p.workflow_repository = "sigstore-conformance/extremely-dangerous-public-oidc-beacon";
  auto r = Verify(Fixture("conformance/intoto-with-custom-trust-root/artifact"),
                  Fixture("conformance/intoto-with-custom-trust-root/bundle.sigstore.json"),
                  Fixture("conformance/intoto-with-custom-trust-root/trusted_root.json"), p,
                  VerifierMode::kOffline);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "certificate identity: no workflow repository extension");
}

}  // namespace
}  // namespace velmora::provenance
