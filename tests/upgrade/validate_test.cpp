/*
 * Tests how a release archive's provenance is validated, with a scripted verifier in place of real
 * signature checks. Each test builds a bundle around a builder ID and passes it to the validator
 * with a trust-root source, the verifier and a stream for notices. It then compares the result,
 * the notices and the recorded list of attempts, which shows whether the offline fallback ran. An
 * attempt can be held past its deadline, and tests that do so release it before moving on. The
 * last test calls the builder ID check directly, without a verifier.
 */
#include "upgrade/validate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "net/context.h"
#include "upgrade/semver.h"

namespace velmora::upgrade {
namespace {

// The prefix ends just before the tag name, so the builder check accepts any tag of this workflow:
// v1.0.0 and v2.0.0 both pass below.
constexpr const char* kPrefix =
    "https://example.test/org/repo/.github/workflows/release.yml@refs/tags/";

// Builds only the fields the tests need, with no signature, because the verifier is scripted. The
// ID is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
std::string BundleWithBuilder(const std::string& builderID) {
  std::string statement =
      R"({"_type":"https://in-toto.io/Statement/v1","predicate":{"runDetails":{"builder":{"id":")" +
      builderID + R"("}}}})";
  return R"({"mediaType":"application/vnd.dev.sigstore.bundle.v0.3+json","dsseEnvelope":{"payload":")" +
         base::Base64Encode(statement) + R"(","payloadType":"application/vnd.in-toto+json"}})";
}

// Answers each attempt from a script: an error text, "" for success, or
// "hang" to outlast the deadline: held until Release (or 10 s).
class ScriptedVerifier : public ProvenanceVerifier {
 public:
  ScriptedVerifier(std::string online, std::string offline)
      : online_(std::move(online)), offline_(std::move(offline)) {}
  Result<VerifiedProvenance> Verify(VerifierMode mode, std::string_view artifact,
                                    const ParsedBundle&, std::string_view root,
                                    const ProvenanceIdentity& identity,
                                    std::chrono::steady_clock::time_point) const override {
    {
      // The call is recorded before the script is consulted, so Calls() shows an attempt while it
      // is still held. The cancellation test polls for that. The views are copied into strings so
      // they can be compared after the call.
      std::lock_guard lock(mu_);
      calls_.push_back(mode);
      last_artifact_ = std::string(artifact);
      last_root_ = std::string(root);
      last_identity_ = identity;
    }
    const std::string& what = mode == VerifierMode::kOnline ? online_ : offline_;
    if (what == "hang") {
      // wait_for gives up the mutex while it waits, so a second attempt can be recorded and
      // Release can get in. With both modes on "hang", hung_ can reach 2.
      std::unique_lock lock(mu_);
      ++hung_;
      // released_ is never reset, so an attempt that gets here after Release returns without
      // waiting.
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      --hung_;
      // Release waits on the same condition variable for hung_ to reach 0. Without this
      // notification it could sleep until its 60 s limit.
      cv_.notify_all();
      // By now the caller should have given up, so this text must not turn up in a result. The
      // timeout and cancellation tests expect other messages.
      return Fail("too late");
    }
    if (what.empty()) return VerifiedProvenance{.source_ref = ref_};
    return Fail(what);
  }
  // The ref a passing attempt reports.
  void SetRef(std::optional<std::string> ref) { ref_ = std::move(ref); }
  // Returns a copy made under the lock, since an attempt may add to the list while the test reads
  // it.
  std::vector<VerifierMode> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Lets the held attempts go and waits until they have returned.
  void Release() const {
    // The lock must be one that wait_for can give up: held attempts need the mutex to wake and
    // lower hung_. The 60 s limit makes a stuck attempt a test failure instead of an endless wait.
    std::unique_lock lock(mu_);
    released_ = true;
    cv_.notify_all();
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [this] { return hung_ == 0; }))
        << "the held attempts had not returned after 60 s";
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool released_ = false;
  mutable int hung_ = 0;
  mutable std::vector<VerifierMode> calls_;
  mutable std::string last_artifact_, last_root_;
  mutable ProvenanceIdentity last_identity_;

 private:
  std::string online_, offline_;
  std::optional<std::string> ref_ = "refs/tags/v1.0.0";
};

// The 200 ms limit is far below the 10 s a "hang" lasts, so a held attempt times out quickly. The
// identity values are arbitrary, and the first test checks that they reach the verifier unchanged.
VelmoraValidator Validator() {
  return VelmoraValidator{
      .CertificateIdentityRegex = "^https://gen/.*$",
      .WorkflowRepository = "org/repo",
      .WorkflowName = "Release",
      .VerifyTimeout = std::chrono::milliseconds(200),
      .certificateIssuer = "https://issuer",
      .builderIDPrefix = kPrefix,
  };
}

struct Run {
  Result<VerifiedProvenance> status;
  std::string notices;
};

// The root is a Result, so a test can pass Fail(...) to script a failed fetch. The default request
// names no release and so skips the comparison of ref and version.
Run Validate(std::shared_ptr<ScriptedVerifier> v, const std::string& bundle,
             Result<std::string> root = std::string("{\"root\":1}"),
             const ValidateRequest& request = {}) {
  std::ostringstream err;
  ValidateEnv env{.fetch_trusted_root = [root](const net::Context&) { return root; },
                  .verifier = v,
                  .err = &err};
  auto st = Validator().Validate("a.tar.gz", "archive bytes", bundle, env, request);
  return {st, err.str()};
}

TEST(ValidateTest, FirstAttemptPassingGoesStraightToTheBuilderCheck) {
  // If the validator fell back after a passing online attempt, the offline script would fail with
  // "unused", and the second call would show in Calls().
  auto v = std::make_shared<ScriptedVerifier>("", "unused");
  auto run = Validate(v, BundleWithBuilder(std::string(kPrefix) + "v1.0.0"));
  EXPECT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.notices, "");
  EXPECT_EQ(v->Calls(), std::vector<VerifierMode>{VerifierMode::kOnline});
  EXPECT_EQ(v->last_artifact_, "archive bytes");
  EXPECT_EQ(v->last_root_, "{\"root\":1}");
  EXPECT_EQ(v->last_identity_.certificate_identity_regex, "^https://gen/.*$");
  EXPECT_EQ(v->last_identity_.certificate_issuer, "https://issuer");
  EXPECT_EQ(v->last_identity_.workflow_repository, "org/repo");
  EXPECT_EQ(v->last_identity_.workflow_name, "Release");
}

TEST(ValidateTest, OneNoticeThenTheSecondAttemptDecides) {
  std::string good = BundleWithBuilder(std::string(kPrefix) + "v1.0.0");
  // The online cause appears only in the notice, and the final error speaks only of the offline
  // attempt. With "hang" twice the two limits add up to about 400 ms, well under the 5 s bound
  // below.
  struct Case {
    const char* online;
    const char* offline;
    const char* notice;
    const char* error;  // "" for success
  } cases[] = {
      {"no observer timestamp", "",
       "Online verification failed: no observer timestamp, falling back to offline verification\n",
       ""},
      {"identity mismatch", "identity mismatch",
       "Online verification failed: identity mismatch, falling back to offline verification\n",
       "offline verification failed: identity mismatch"},
      {"hang", "",
       "Online verification timed out after 200ms, falling back to offline verification\n", ""},
      {"hang", "hang",
       "Online verification timed out after 200ms, falling back to offline verification\n",
       "offline verification timed out after 200ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.online) + " / " + c.offline);
    auto v = std::make_shared<ScriptedVerifier>(c.online, c.offline);
    auto started = std::chrono::steady_clock::now();
    auto run = Validate(v, good);
    // A held attempt is given up at its limit: the run never waits for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(run.notices, c.notice);
    if (*c.error == '\0') {
      EXPECT_TRUE(run.status) << run.status.error().message();
    } else {
      ASSERT_FALSE(run.status);
      EXPECT_EQ(run.status.error().message(), c.error);
    }
    v->Release();  // the abandoned attempts finish before the next case
  }
}

TEST(ValidateTest, TrustRootFailureEndsValidationBeforeAnyAttempt) {
  // Both modes would pass, so the failure can only come from the trust root. The empty call list
  // shows that the root is fetched before the verifier is used.
  auto v = std::make_shared<ScriptedVerifier>("", "");
  auto run = Validate(v, BundleWithBuilder(kPrefix), Fail("failed to get the trusted root: x"));
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(), "failed to get the trusted root: x");
  EXPECT_TRUE(v->Calls().empty());
}

TEST(ValidateTest, WithoutAVerifierEveryBundleIsRefused) {
  std::ostringstream err;
  // With a null verifier the validator still returns an ordinary error, worded as an offline
  // failure. The bundle's builder ID is acceptable, so it isn't the cause.
  ValidateEnv env{
      .fetch_trusted_root = [](const net::Context&) { return Result<std::string>("{}"); },
      .verifier = nullptr,
      .err = &err};
  auto st = Validator().Validate("a.tar.gz", "x", BundleWithBuilder(kPrefix), env, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "offline verification failed: provenance verification is not available in this build");
}

// A release is bound to the version the release check found: the verified
// ref must be a tag of that version, and a mismatch refuses the archive after
// the one passing attempt (no fallback, no notice). Without a release (a
// local archive) the ref is only returned.
TEST(ValidateTest, ReleaseRefMustBeTheTagOfTheVersionFound) {
  std::string good = BundleWithBuilder(std::string(kPrefix) + "v1.0.0");
  // A release given as "14.3" is reported as 14.3.0, so versions are compared by value and v14.2
  // equals 14.2.0. A "server-" before the version is accepted, but "-rc.1" after it makes another
  // version. In the case with an escape byte, the raw string expects the four characters \x1b, so
  // the message must not carry the byte itself.
  struct Case {
    std::optional<std::string> ref;
    std::optional<std::string> release;  // none: a local archive
    std::string error;                   // "" for success
  } cases[] = {
      {"refs/tags/v14.2", "14.2", ""},
      {"refs/tags/14.2.0", "v14.2.0", ""},
      {"refs/tags/server-v14.2", "14.2", ""},
      {"refs/tags/v14.2", "14.3",
       R"(the provenance is of ref "refs/tags/v14.2", expected a tag of release 14.3.0)"},
      {"refs/heads/main", "14.2",
       R"(the provenance is of ref "refs/heads/main", expected a tag of release 14.2.0)"},
      // A branch that bears the tag's name is still a branch.
      {"refs/heads/v14.2", "14.2",
       R"(the provenance is of ref "refs/heads/v14.2", expected a tag of release 14.2.0)"},
      {"refs/tags/v14.2-rc.1", "14.2",
       R"(the provenance is of ref "refs/tags/v14.2-rc.1", expected a tag of release 14.2.0)"},
      {"refs/tags/v14.2\x1b[2J", "14.2",
       R"(the provenance is of ref "refs/tags/v14.2\x1b[2J", expected a tag of release 14.2.0)"},
      {std::nullopt, "14.2", "the provenance names no ref, expected a tag of release 14.2.0"},
      {"refs/heads/main", std::nullopt, ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref.value_or("(none)") + " / " + c.release.value_or("(local)"));
    auto v = std::make_shared<ScriptedVerifier>("", "unused");
    v->SetRef(c.ref);
    ValidateRequest request;
    // The parse result is dereferenced unchecked, so each release string in the table must be a
    // valid version.
    if (c.release) request.release = *ParseVersion(*c.release);
    auto run = Validate(v, good, std::string("{}"), request);
    // This holds for the refused cases too: a wrong ref is final and doesn't lead to an offline
    // attempt.
    EXPECT_EQ(v->Calls(), std::vector<VerifierMode>{VerifierMode::kOnline});
    EXPECT_EQ(run.notices, "");
    if (c.error.empty()) {
      ASSERT_TRUE(run.status) << run.status.error().message();
      // The ref comes back as the verifier gave it, including no ref at all for a local archive.
      EXPECT_EQ(run.status->source_ref, c.ref);
    } else {
      ASSERT_FALSE(run.status);
      EXPECT_EQ(run.status.error().message(), c.error);
    }
  }
}

// The command's cancellation ends the wait for a held attempt at once, with
// no notice and no second attempt; a context already ended fetches nothing.
TEST(ValidateTest, CancellationEndsAHeldAttemptAtOnce) {
  // An offline attempt would pass, so a fallback after the cancellation would turn the expected
  // failure into a success.
  auto v = std::make_shared<ScriptedVerifier>("hang", "");
  VelmoraValidator validator = Validator();
  // This limit is longer than the 10 s hold and the 5 s bound checked below, so a quick return can
  // only come from the cancellation.
  validator.VerifyTimeout = std::chrono::seconds(30);
  auto [ctx, cancel] = net::Context().WithCancel();
  int fetched = 0;
  std::ostringstream err;
  ValidateEnv env{.fetch_trusted_root =
                      [&fetched](const net::Context&) {
                        ++fetched;
                        return Result<std::string>("{}");
                      },
                  .verifier = v,
                  .err = &err};
  // Cancels only once the verifier has recorded the online attempt, so it is the wait for that
  // attempt that gets interrupted. After 10 s it cancels anyway, so the thread can be joined.
  std::thread canceller([&, cancel = cancel] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (v->Calls().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto run = validator.Validate("a.tar.gz", "x", BundleWithBuilder(kPrefix), env,
                                ValidateRequest{.release = std::nullopt, .ctx = ctx});
  auto took = std::chrono::steady_clock::now() - started;
  // Joined before the first ASSERT, which may return from the test: destroying a joinable thread
  // would end the process.
  canceller.join();
  EXPECT_LT(took, std::chrono::seconds(5));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(run.error().message(), "verification canceled");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(v->Calls(), std::vector<VerifierMode>{VerifierMode::kOnline});
  EXPECT_EQ(fetched, 1);

  // The context is already cancelled here. The count stays at 1 and no call is added, so the
  // context is checked before the trust root is fetched.
  auto again = validator.Validate("a.tar.gz", "x", BundleWithBuilder(kPrefix), env,
                                  ValidateRequest{.release = std::nullopt, .ctx = ctx});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(v->Calls().size(), 1u);
  // The first attempt may still be held, since the validator left without it. Releasing it lets it
  // finish before the test's objects go away.
  v->Release();
}

TEST(VerifyBuilderIDTest, Cases) {
  // A missing payload, an empty one and a bundle with no envelope give the same error. So do a
  // missing builder ID and an empty one. An empty ID is thus reported as absent, not as a prefix
  // mismatch.
  struct Case {
    std::string bundle;
    std::string error;  // "" for success
  } cases[] = {
      {BundleWithBuilder(std::string(kPrefix) + "v2.0.0"), ""},
      {BundleWithBuilder("https://example.test/other/.github/workflows/release.yml@refs/tags/v1"),
       "unexpected builder ID: https://example.test/other/.github/workflows/release.yml@refs/"
       "tags/v1 (expected prefix: " +
           std::string(kPrefix) + ")"},
      // The prefix test is case-sensitive.
      {BundleWithBuilder(
           "HTTPS://example.test/org/repo/.github/workflows/release.yml@refs/tags/v1"),
       "unexpected builder ID: HTTPS://example.test/org/repo/.github/workflows/release.yml@refs/"
       "tags/v1 (expected prefix: " +
           std::string(kPrefix) + ")"},
      {R"({"dsseEnvelope":{}})", "provenance bundle has empty payload"},
      {R"({"dsseEnvelope":{"payload":""}})", "provenance bundle has empty payload"},
      {R"({"messageSignature":{}})", "provenance bundle has empty payload"},
      {"{\"dsseEnvelope\":{\"payload\":\"" + base::Base64Encode(R"({"predicate":{}})") + "\"}}",
       "provenance statement has no builder ID"},
      {"{\"dsseEnvelope\":{\"payload\":\"" +
           base::Base64Encode(R"({"predicate":{"runDetails":{"builder":{"id":""}}}})") + "\"}}",
       "provenance statement has no builder ID"},
  };
  for (const auto& c : cases) {
    Status st = verifyBuilderID(c.bundle, kPrefix);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.bundle;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // Compares only the start of the message, because what follows is the parser's or decoder's own
  // text. A success counts as false, and error() is read only on failure.
  auto prefixed = [](Status st, std::string_view p) {
    return !st && st.error().message().starts_with(p);
  };
  EXPECT_TRUE(
      prefixed(verifyBuilderID("{not json", kPrefix), "failed to parse provenance bundle: "));
  // URL-safe base64 is not the standard alphabet.
  EXPECT_TRUE(prefixed(verifyBuilderID(R"({"dsseEnvelope":{"payload":"e30_-w"}})", kPrefix),
                       "failed to decode provenance payload: "));
  // Valid base64 whose content isn't JSON. With the two checks above, this covers the steps in
  // order, each with its own message: parse the bundle, decode the payload, parse the statement.
  EXPECT_TRUE(prefixed(
      verifyBuilderID("{\"dsseEnvelope\":{\"payload\":\"" + base::Base64Encode("not json") + "\"}}",
                      kPrefix),
      "failed to parse provenance statement: "));
}

}  // namespace
}  // namespace velmora::upgrade
