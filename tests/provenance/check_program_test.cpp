// The checker program end to end: the two attempts, the one notice, the
// wrapped second error, the builder-ID check and the time limit.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "provenance/crypto.h"
#include "provenance/support/fixture_gen.h"
#include "support/run.h"

namespace velmora::provenance {
namespace {

using velmora::testing::BuiltProgram;
using velmora::testing::ProcessResult;
using velmora::testing::RunOptions;
using velmora::testing::TempDir;

// Nothing here checks that the file exists: a wrong name shows up later as an error of the checker
// program.
std::string Fixture(const std::string& rel) {
  return std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/provenance/" + rel;
}

const std::string kIssuer = "https://token.actions.githubusercontent.com";
// Anchored at both ends with its dots escaped, so only the part after refs/tags/ is open: a run of
// this workflow from any tag matches, one from a branch does not.
const std::string kDelegatorRegex =
    R"(^https://github\.com/slsa-framework/slsa-github-generator/\.github/workflows/delegator_generic_slsa3\.yml@refs/tags/.*$)";
// Stops right after refs/tags/ because it is compared as a prefix: the builder ID of the real
// bundle goes on with v2.1.0.
const std::string kHighPerms =
    "https://github.com/slsa-framework/example-trw/.github/workflows/"
    "builder_high-perms_slsa3.yml@refs/tags/";

// The defaults describe a run that verifies, so a test sets only the fields it is about and a
// failure can be traced to them.
struct Args {
  std::string root = Fixture("real/trusted_root.json");
  std::string regex = kDelegatorRegex;
  std::string issuer = kIssuer;
  std::string repository = "slsa-framework/example-package";
  std::string workflow = ".github/workflows/verifier-e2e.all.workflow_dispatch.main.all.slsa3.yml";
  std::string prefix = kHighPerms;
  std::string timeout;
  std::string archive = Fixture("real/delegator-v2.1.0-binary-linux-amd64-push-v14.2");
  std::string bundle = Fixture("real/delegator-v2.1.0-binary-linux-amd64-push-v14.2.build.slsa");
};

// The archive and the bundle go last and in this order, as they are positional; the other settings
// are passed as flag and value pairs.
ProcessResult Check(const Args& a, const RunOptions& opts = {}) {
  std::vector<std::string> argv = {BuiltProgram("velmora-provenance-check"),
                                   "--trusted-root",
                                   a.root,
                                   "--identity-regex",
                                   a.regex,
                                   "--issuer",
                                   a.issuer,
                                   "--repository",
                                   a.repository,
                                   "--workflow",
                                   a.workflow,
                                   "--builder-prefix",
                                   a.prefix};
  // An empty timeout leaves the flag out altogether, so the program falls back on its own limit.
  // Other empty settings are still passed, as empty values.
  if (!a.timeout.empty()) {
    argv.push_back("--timeout");
    argv.push_back(a.timeout);
  }
  argv.push_back(a.archive);
  argv.push_back(a.bundle);
  return velmora::testing::RunProcess(argv, opts);
}

TEST(CheckProgram, RealBundlesVerifyOnTheFirstAttempt) {
  for (const char* name : {"push-v14.2", "workflow_dispatch"}) {
    Args a;
    a.archive = Fixture(std::string("real/delegator-v2.1.0-binary-linux-amd64-") + name);
    // The bundle lies beside its archive under the same name plus ".build.slsa", so this must
    // follow the change of a.archive.
    a.bundle = a.archive + ".build.slsa";
    auto r = Check(a);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "verified\n");
    // An empty error stream is what shows that the first attempt succeeded: a fallback would have
    // left its notice here and could still have ended with status 0.
    EXPECT_EQ(r.err, "");
  }
  Args lint;
  lint.regex =
      R"(^https://github\.com/bazel-contrib/\.github/\.github/workflows/release_ruleset\.yaml@refs/tags/.*$)";
  lint.repository = "aspect-build/rules_lint";
  // This workflow is known by its display name, while the default one is known by the path of its
  // file; the value is compared as text either way.
  lint.workflow = "Release";
  lint.prefix =
      "https://github.com/bazel-contrib/.github/.github/workflows/release_ruleset.yaml@refs/tags/";
  lint.archive = Fixture("real/rules_lint-v1.3.1.tar.gz");
  lint.bundle = Fixture("real/rules_lint-v1.3.1.tar.gz.intoto.jsonl");
  auto r = Check(lint);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "verified\n");

  // Certificates without workflow extensions, with those checks left out.
  Args beacon;
  // Has no closing anchor, so any identity below this owner matches. The backslashes are doubled
  // because this is not a raw string.
  beacon.regex = "^https://github\\.com/sigstore-conformance/";
  // The two flags still reach the program, each with an empty value, since Check drops only an
  // empty timeout.
  beacon.repository = "";
  beacon.workflow = "";
  beacon.prefix = "https://github.com/";
  beacon.root = Fixture("conformance/intoto-with-custom-trust-root/trusted_root.json");
  beacon.archive = Fixture("conformance/intoto-with-custom-trust-root/artifact");
  beacon.bundle = Fixture("conformance/intoto-with-custom-trust-root/bundle.sigstore.json");
  r = Check(beacon);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(CheckProgram, FirstFailureIsForgivenOnceAndTheSecondDecides) {
  // The cases hold only paths into this directory, so it has to stay in scope until the last Check
  // has run.
  TempDir dir;
  // The expected message below hashes the same text again, so the two literals must be changed
  // together.
  velmora::testing::WriteFile(dir / "other", "hello!\n");
  Args tampered;
  tampered.archive = dir / "other";
  Args other_repo;
  other_repo.repository = "slsa-framework/example-trw";
  Args other_name;
  other_name.workflow = "Release";
  // The entry's promise removed and its time moved: the proof alone vouches
  // for no time.
  nlohmann::json doc = nlohmann::json::parse(velmora::testing::ReadFile(Args().bundle));
  nlohmann::json& entry = doc["verificationMaterial"]["tlogEntries"][0];
  // Without the promise nothing signs the integrated time any more. The proof is left in place, so
  // the entry can still be shown to be in the log.
  entry.erase("inclusionPromise");
  // The time is a decimal string in the JSON, so it is parsed, raised by one second and written
  // back as a string.
  entry["integratedTime"] =
      std::to_string(std::stoll(entry["integratedTime"].get<std::string>()) + 1);
  velmora::testing::WriteFile(dir / "no-promise.json", doc.dump());
  Args no_promise;
  no_promise.bundle = dir / "no-promise.json";
  struct Case {
    std::string name;
    Args args;
    // The bare reason, without the words that either attempt puts around it.
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"tampered archive", tampered,
       "artifact digest: sha256:" + HexEncode(Sha256("hello!\n")) +
           " is not a subject of the statement"},
      {"other repository", other_repo,
       R"(certificate identity: workflow repository "slsa-framework/example-package", expected "slsa-framework/example-trw")"},
      {"other workflow name", other_name,
       R"(certificate identity: workflow name ".github/workflows/verifier-e2e.all.workflow_dispatch.main.all.slsa3.yml", expected "Release")"},
      {"promise removed", no_promise,
       "certificate chain: no verified timestamp to check the certificate at"},
  };
  for (const auto& c : cases) {
    auto r = Check(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // Both attempts meet the same fault, so the cause stands twice: in the notice after the first
    // attempt and in the final error of the second. Comparing the whole text also shows that there
    // is no third attempt and no other output.
    EXPECT_EQ(r.err, "Online verification failed: " + c.cause +
                         ", falling back to offline verification\n"
                         "offline verification failed: " +
                         c.cause + "\n")
        << c.name;
  }
}

// The bundle is parsed once, before any attempt: its error is the whole
// answer, with no notice of a fallback.
TEST(CheckProgram, ABundleThatDoesNotParseFailsBeforeAnyAttempt) {
  struct Case {
    std::string dir;
    // Only the beginning of the output. The version error is given in full, up to its line break,
    // while the JSON one stops where the parser's own wording starts.
    std::string err;
  } cases[] = {
      {"bundle-unknown-version_fail",
       "unsupported bundle media type application/vnd.dev.sigstore.bundle+json;version=99.9\n"},
      {"bundle-malformed-json_fail", "failed to parse bundle: "},
  };
  for (const auto& c : cases) {
    Args a;
    a.bundle = Fixture("conformance/" + c.dir + "/bundle.sigstore.json");
    auto r = Check(a);
    EXPECT_EQ(r.status, 1) << c.dir;
    EXPECT_EQ(r.out, "") << c.dir;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.dir << ": " << r.err;
    // A matching beginning would still allow a fallback notice to follow; exactly one line break
    // rules that out.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.dir << ": " << r.err;
  }
}

TEST(CheckProgram, BuilderIdIsCheckedAfterTheSignature) {
  Args a;
  // Differs from the default only in low-perms for high-perms, so signature and identity still
  // pass and the failure can come only from the builder check.
  a.prefix =
      "https://github.com/slsa-framework/example-trw/.github/workflows/"
      "builder_low-perms_slsa3.yml@refs/tags/";
  auto r = Check(a);
  EXPECT_EQ(r.status, 1);
  // A single line with no fallback notice: a wrong builder ID ends the run and is not forgiven
  // like a first failed attempt.
  EXPECT_EQ(r.err,
            "unexpected builder ID: "
            "https://github.com/slsa-framework/example-trw/.github/workflows/"
            "builder_high-perms_slsa3.yml@refs/tags/v2.1.0 (expected prefix: " +
                a.prefix + ")\n");

  // A signed statement without a builder ID.
  testing::FixtureOptions o;
  // The rest of the generated bundle is left as it is, so verification gets as far as the builder
  // check.
  o.builder_id = "";
  auto f = testing::MakeFixture(o);
  TempDir dir;
  // The fixture exists only in memory, while the program takes paths, so its three parts are
  // written out first.
  velmora::testing::WriteFile(dir / "root.json", f.trusted_root_json);
  velmora::testing::WriteFile(dir / "archive", f.artifact);
  velmora::testing::WriteFile(dir / "bundle.json", f.bundle_json);
  Args g;
  // Root and policy have to come from the fixture as well. With the defaults, which fit the real
  // bundles, the run would fail before the builder ID is looked at.
  g.root = dir / "root.json";
  g.regex = f.policy.san_regex;
  g.issuer = f.policy.issuer;
  g.repository = f.policy.workflow_repository;
  g.workflow = f.policy.workflow_name;
  g.prefix = f.builder_prefix;
  g.archive = dir / "archive";
  g.bundle = dir / "bundle.json";
  r = Check(g);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "provenance statement has no builder ID\n");
}

TEST(CheckProgram, HangingAttemptsEndAtTheirTimeLimit) {
  Args a;
  a.timeout = "300ms";
  RunOptions opts;
  // Makes the attempts hang in the child process only; the environment of the test itself is not
  // changed.
  opts.env["VELMORA_PROVENANCE_CHECK_HANG"] = "1";
  // A steady clock, so that a change of the system time during the run cannot upset the bounds
  // below.
  auto start = std::chrono::steady_clock::now();
  auto r = Check(a, opts);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Online verification timed out after 300ms, falling back to offline verification\n"
            "offline verification timed out after 300ms\n");
  EXPECT_LT(took, std::chrono::seconds(3));
  // Two attempts of 300 ms each need at least 600 ms, which shows that the second gets a full
  // limit of its own. The upper bound of 3 s leaves room for starting the process and still
  // catches an attempt that is not cut off.
  EXPECT_GE(took, std::chrono::milliseconds(600));
}

}  // namespace
}  // namespace velmora::provenance
