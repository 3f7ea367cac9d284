// Each check shown necessary: a generated bundle that breaks only that check
// fails verification with a message naming it, and the unbroken bundle passes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "provenance/bundle.h"
#include "provenance/checks.h"
#include "provenance/support/fixture_gen.h"
#include "provenance/trusted_root.h"
#include "provenance/verify.h"

namespace velmora::provenance {
namespace {

using testing::FixtureOptions;
using testing::MakeFixture;

// Errors from parsing the root or the bundle come back through the same Result as those of the
// verification, so a test can compare the message whichever step failed. Without a policy the
// fixture's own is used, which its certificate satisfies.
Result<VerifiedStatement> VerifyFixture(const testing::Fixture& f, VerifierMode mode,
                                        const IdentityPolicy* policy = nullptr) {
  auto root = ParseTrustedRoot(f.trusted_root_json);
  if (!root) return std::unexpected(root.error());
  auto bundle = ParseBundle(f.bundle_json);
  if (!bundle) return std::unexpected(bundle.error());
  // The input holds plain pointers to root and bundle, so both must stay alive until VerifyBundle
  // returns. The clock is left at its default here.
  VerifyInput in{.artifact_sha256 = ArtifactDigest(f.artifact),
                 .bundle = &*bundle,
                 .root = &*root,
                 .identity = policy != nullptr ? *policy : f.policy};
  return VerifyBundle(in, mode);
}

// These carry the version as a parameter of the type. Version 0.3 can also be written into the
// name, as in bundle.v0.3+json, and the tests cover both spellings.
constexpr const char* kV01 = "application/vnd.dev.sigstore.bundle+json;version=0.1";
constexpr const char* kV02 = "application/vnd.dev.sigstore.bundle+json;version=0.2";
constexpr const char* kV03 = "application/vnd.dev.sigstore.bundle+json;version=0.3";

TEST(GeneratedBundles, VerifyInEveryShape) {
  struct Case {
    std::string name;
    // Changes the default options in place. The first case leaves them alone and so shows that the
    // default bundle passes.
    std::function<void(FixtureOptions&)> set;
  };
  const std::vector<Case> cases = {
      {"v0.3 media type", [](FixtureOptions&) {}},
      {"v0.3 parameter form", [](FixtureOptions& o) { o.media_type = kV03; }},
      {"v0.2 with chain", [](FixtureOptions& o) { o.media_type = kV02; }},
      {"v0.1 promise only",
       [](FixtureOptions& o) {
         // A version 0.1 entry may do without a proof because its promise suffices; the reverse, a
         // promise missing from the same version, is among the failing cases further down.
         o.media_type = kV01;
         o.proof = false;
       }},
      {"legacy issuer encoding", [](FixtureOptions& o) { o.issuer_legacy_encoding = true; }},
      {"DER workflow extensions", [](FixtureOptions& o) { o.workflow_der_encoding = true; }},
      {"with RFC 3161 timestamp", [](FixtureOptions& o) { o.tsa = true; }},
      {"two SCTs", [](FixtureOptions& o) { o.scts = 2; }},
  };
  for (const auto& c : cases) {
    FixtureOptions o;
    c.set(o);
    auto f = MakeFixture(o);
    // The same bundle must satisfy both verifiers, although their thresholds differ.
    for (VerifierMode mode : {VerifierMode::kOnline, VerifierMode::kOffline}) {
      auto r = VerifyFixture(f, mode);
      // Must be an ASSERT, since the next line reads the value, which a failed Result does not
      // have.
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->builder_id, o.builder_id);
    }
  }
}

// An inclusion proof covers the entry's body, not its time: an entry with a
// proof and no promise is in the log, but only a promise yields a verified
// integrated time.
TEST(GeneratedBundles, AProofWithoutAPromiseYieldsNoVerifiedTime) {
  FixtureOptions o;
  // Only the promise goes; the proof stays on by default, so the entry is still in the log but its
  // time is unsigned.
  o.promise = false;
  auto alone = MakeFixture(o);
  for (VerifierMode mode : {VerifierMode::kOnline, VerifierMode::kOffline}) {
    auto r = VerifyFixture(alone, mode);
    ASSERT_FALSE(r);
    // The same text from both verifiers: with no verified time the certificate cannot be checked
    // at all, and that is found before the thresholds are compared.
    EXPECT_EQ(r.error().message(),
              "certificate chain: no verified timestamp to check the certificate at");
  }

  // With an RFC 3161 time the entry counts for the first verifier; the
  // second one needs a promise.
  o.tsa = true;
  // The options are reused, so this bundle still has no promise and differs from the first only in
  // its RFC 3161 timestamp.
  auto stamped = MakeFixture(o);
  auto online = VerifyFixture(stamped, VerifierMode::kOnline);
  ASSERT_TRUE(online) << online.error().message();
  // The entry itself is counted while its time is not, so one log entry goes with zero integrated
  // timestamps.
  EXPECT_EQ(online->counts.tlog_entries, 1);
  EXPECT_EQ(online->counts.integrated_timestamps, 0);
  // The unsigned integrated time must not slip into the list: the only member is the signing time
  // plus the offset of the RFC 3161 timestamp.
  EXPECT_EQ(online->timestamps, std::vector<int64_t>{testing::kSigningTime + o.tsa_offset});
  auto offline = VerifyFixture(stamped, VerifierMode::kOffline);
  ASSERT_FALSE(offline);
  // The chain check now has a time to work with, so this verifier gets as far as its threshold and
  // the message changes.
  EXPECT_EQ(offline.error().message(), "threshold: 0 verified integrated timestamps, 1 required");
}

TEST(GeneratedBundles, EachBrokenPartFailsItsCheck) {
  struct Case {
    std::string name;
    std::function<void(FixtureOptions&)> set;
    // A part of the message, looked up with find, so a case can stop before the details that vary,
    // such as a digest or a log's ID.
    std::string want;
  };
  // Times in the messages are offsets from a signing time of 12:00:00Z. The entry's default time
  // is one minute later, 12:01:00Z, and an integrated_offset of 3600 moves it to 13:00:00Z, past
  // the end of the certificate.
  const std::vector<Case> cases = {
      {"no code signing usage", [](FixtureOptions& o) { o.code_signing = false; },
       "certificate usage: extended key usage lacks code signing"},
      {"leaf from another CA", [](FixtureOptions& o) { o.leaf_from_other_ca = true; },
       "certificate chain: unable to get local issuer certificate at 2025-06-15T12:01:00Z"},
      {"CA not valid at signing", [](FixtureOptions& o) { o.ca_window_excludes_signing = true; },
       "certificate chain: no certificate authority of the trusted root is valid at"},
      {"SCT signature", [](FixtureOptions& o) { o.sct_bad_signature = true; },
       "signed certificate timestamp: signature of log https://ct.velmora.test does not verify"},
      {"SCT of an unknown log", [](FixtureOptions& o) { o.sct_unknown_log = true; },
       "threshold: 0 verified signed certificate timestamps, 1 required"},
      {"no SCT", [](FixtureOptions& o) { o.scts = 0; },
       "threshold: 0 verified signed certificate timestamps, 1 required"},
      {"DSSE signature", [](FixtureOptions& o) { o.dsse_bad_signature = true; },
       "DSSE signature: does not verify with the certificate's key"},
      {"artifact not a subject", [](FixtureOptions& o) { o.subject_other_digest = true; },
       "artifact digest: sha256:"},
      {"log not in the root", [](FixtureOptions& o) { o.log_unknown = true; },
       "transparency log entry 0: log "},
      {"body of another envelope", [](FixtureOptions& o) { o.body_other_payload = true; },
       "transparency log entry 0: log entry body: body's payload hash does not match"},
      {"inclusion promise", [](FixtureOptions& o) { o.promise_bad = true; },
       "transparency log entry 0: inclusion promise: signed entry timestamp does not verify"},
      {"inclusion proof", [](FixtureOptions& o) { o.proof_bad = true; },
       "transparency log entry 0: inclusion proof: computed root hash differs"},
      {"checkpoint signature", [](FixtureOptions& o) { o.checkpoint_bad_signature = true; },
       "transparency log entry 0: checkpoint: signature does not verify"},
      {"checkpoint of another tree", [](FixtureOptions& o) { o.checkpoint_other_root = true; },
       "transparency log entry 0: checkpoint: root hash differs"},
      {"integrated time after the certificate",
       [](FixtureOptions& o) { o.integrated_offset = 3600; },
       "transparency log entry 0: integrated time 2025-06-15T13:00:00Z is outside the "
       "certificate's validity"},
      {"log not valid at integration",
       [](FixtureOptions& o) { o.log_window_excludes_signing = true; },
       "is outside the validity of log https://tlog.velmora.test"},
      {"RFC 3161 timestamp over other data",
       [](FixtureOptions& o) {
         // tsa_bad spoils a timestamp that tsa has to create first. The expected text holds
         // OpenSSL's own error string, so it follows the wording and codes of that library.
         o.tsa = true;
         o.tsa_bad = true;
       },
       "RFC 3161 timestamp: error:17800067:time stamp routines::message imprint mismatch"},
      {"RFC 3161 time before the certificate",
       [](FixtureOptions& o) {
         // 60 seconds before 12:00:00Z gives 11:59:00Z. The entry's promise still yields a good
         // time, so this also shows that one bad time is enough to fail the chain.
         o.tsa = true;
         o.tsa_offset = -60;
       },
       "certificate chain: certificate is not yet valid at 2025-06-15T11:59:00Z"},
      {"v0.1 entry without promise",
       [](FixtureOptions& o) {
         // The media type matters: in a version 0.3 bundle a missing promise is no error by itself
         // and shows up only later, as a missing verified time.
         o.media_type = kV01;
         o.promise = false;
       },
       "a version 0.1 bundle needs an inclusion promise"},
      {"v0.3 entry without proof", [](FixtureOptions& o) { o.proof = false; },
       "needs an inclusion proof"},
      {"no log entry and no timestamp", [](FixtureOptions& o) { o.tlog_entries = 0; },
       "certificate chain: no verified timestamp"},
  };
  for (const auto& c : cases) {
    FixtureOptions o;
    c.set(o);
    auto f = MakeFixture(o);
    // Both verifiers must give the same reason, so a case belongs here only if its check fails
    // before the point where their thresholds differ.
    for (VerifierMode mode : {VerifierMode::kOnline, VerifierMode::kOffline}) {
      auto r = VerifyFixture(f, mode);
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message().find(c.want), std::string::npos)
          << c.name << ": " << r.error().message();
    }
  }
}

TEST(GeneratedBundles, IdentityMismatchesNameTheField) {
  // One unbroken bundle serves all the cases; only the policy it is held against changes, so each
  // failure comes from the identity check.
  auto f = MakeFixture();
  struct Case {
    std::string name;
    std::function<void(IdentityPolicy&)> set;
    std::string want;
  };
  // Two cases guard against loose comparison: an issuer short of its last letter must not pass as
  // a prefix, and "release" must not match "Release". A pattern that does not compile is reported
  // as an error of its own and not as a mismatch.
  const std::vector<Case> cases = {
      {"SAN", [](IdentityPolicy& p) { p.san_regex = "^https://github\\.com/other/"; },
       "certificate identity: subject alternative name"},
      {"issuer", [](IdentityPolicy& p) { p.issuer = "https://accounts.example.com"; },
       R"(certificate identity: issuer "https://token.actions.githubusercontent.com", expected "https://accounts.example.com")"},
      {"issuer prefix only",
       [](IdentityPolicy& p) { p.issuer = "https://token.actions.githubusercontent.co"; },
       "certificate identity: issuer"},
      {"repository", [](IdentityPolicy& p) { p.workflow_repository = "maker/other"; },
       R"(certificate identity: workflow repository "maker/velmora", expected "maker/other")"},
      {"workflow name", [](IdentityPolicy& p) { p.workflow_name = "release"; },
       R"(certificate identity: workflow name "Release", expected "release")"},
      {"bad regex", [](IdentityPolicy& p) { p.san_regex = "("; },
       "certificate identity: invalid identity regex"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that no change carries over into the next one.
    IdentityPolicy p = f.policy;
    c.set(p);
    auto r = VerifyFixture(f, VerifierMode::kOffline, &p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.name << ": " << r.error().message();
  }
  // Empty workflow settings are not checked.
  IdentityPolicy p = f.policy;
  // The names are cleared in a copy of the good policy, so the SAN and the issuer are still
  // compared.
  p.workflow_repository.clear();
  p.workflow_name.clear();
  EXPECT_TRUE(VerifyFixture(f, VerifierMode::kOffline, &p));
}

TEST(GeneratedBundles, LegacyAndCurrentEncodingsCompareExactly) {
  // The two flags are set opposite to each other, so two passes cover both encodings of the issuer
  // and both of the workflow fields.
  for (bool legacy : {false, true}) {
    FixtureOptions o;
    o.issuer_legacy_encoding = legacy;
    o.workflow_der_encoding = !legacy;
    auto f = MakeFixture(o);
    IdentityPolicy p = f.policy;
    // One character more than the certificate's issuer; the repository below has one less than
    // "maker/velmora". Neither a longer nor a shorter value may pass, whatever the encoding, which
    // also catches leftover length bytes.
    p.issuer += "/";
    auto r = VerifyFixture(f, VerifierMode::kOnline, &p);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("certificate identity: issuer"), std::string::npos);
    // Restores the right issuer first; otherwise its mismatch would be reported again and the
    // repository would never be reached.
    p = f.policy;
    p.workflow_repository = "maker/velmor";
    r = VerifyFixture(f, VerifierMode::kOnline, &p);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("workflow repository"), std::string::npos);
  }
}

// The run's ref comes from the source-repository-ref extension, else from the
// legacy workflow-ref one; a certificate with neither names none.
TEST(GeneratedBundles, TheRunsRefIsReadFromEitherExtension) {
  struct Case {
    std::string ref;
    // Puts the ref only into the older workflow-ref extension, so the second case passes only if
    // the reader falls back to it.
    bool legacy_only;
  } cases[] = {{"refs/tags/v1.4.0", false}, {"refs/heads/main", true}, {"", false}};
  for (const auto& c : cases) {
    FixtureOptions o;
    o.source_ref = c.ref;
    o.source_ref_legacy_only = c.legacy_only;
    auto r = VerifyFixture(MakeFixture(o), VerifierMode::kOffline);
    ASSERT_TRUE(r) << r.error().message();
    if (c.ref.empty()) {
      // A certificate that names no ref gives an empty optional, not an empty string, so callers
      // can tell the two apart.
      EXPECT_EQ(r->source_ref, std::nullopt);
    } else {
      EXPECT_EQ(r->source_ref, c.ref);
    }
  }
}

// The two verifiers count differently: an entry without an integrated time,
// made observable by an RFC 3161 timestamp, satisfies the first verifier only.
TEST(GeneratedBundles, ThresholdsOfTheTwoVerifiers) {
  FixtureOptions o;
  o.integrated_time_zero = true;
  o.promise = false;
  // Supplies the one verified time in this bundle. Without it the chain check would fail for both
  // verifiers and their thresholds would never be compared.
  o.tsa = true;
  auto f = MakeFixture(o);
  auto online = VerifyFixture(f, VerifierMode::kOnline);
  ASSERT_TRUE(online) << online.error().message();
  // The entry is counted even without a time, and the RFC 3161 timestamp meets the first
  // verifier's need for one.
  EXPECT_EQ(online->counts.tlog_entries, 1);
  EXPECT_EQ(online->counts.rfc3161_timestamps, 1);
  auto offline = VerifyFixture(f, VerifierMode::kOffline);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message(), "threshold: 0 verified integrated timestamps, 1 required");

  // A timestamp alone, no log entry: the first verifier wants an entry.
  FixtureOptions no_log;
  // Starts from fresh options, so that the switches of the first bundle have no part in this
  // result.
  no_log.tlog_entries = 0;
  no_log.tsa = true;
  auto g = MakeFixture(no_log);
  auto r = VerifyFixture(g, VerifierMode::kOnline);
  ASSERT_FALSE(r);
  // The timestamp lets the chain check pass, so the missing entry is named by the threshold.
  // Without the timestamp the same bundle fails earlier, as the table of broken parts shows.
  EXPECT_EQ(r.error().message(), "threshold: 0 verified transparency log entries, 1 required");
  r = VerifyFixture(g, VerifierMode::kOffline);
  ASSERT_FALSE(r);
  // Entries and integrated times are both at zero here, and the second verifier names the
  // integrated times.
  EXPECT_EQ(r.error().message(), "threshold: 0 verified integrated timestamps, 1 required");
}

TEST(Thresholds, CountsAgainstEachVerifier) {
  struct Case {
    // Filled by position: signed certificate timestamps, log entries, integrated times, RFC 3161
    // times. Reordering the fields of VerifiedCounts would silently change what the cases mean.
    VerifiedCounts counts;
    VerifierMode mode;
    std::string want;  // empty: passes
  };
  // The first verifier accepts a time of either kind, so {1, 1, 0, 1} passes there, and only {1,
  // 1, 0, 0} lacks an observer timestamp. The second one insists on an integrated time and refuses
  // {1, 1, 0, 1}.
  const std::vector<Case> cases = {
      {{1, 1, 1, 0}, VerifierMode::kOnline, ""},
      {{1, 1, 0, 1}, VerifierMode::kOnline, ""},
      {{1, 1, 0, 0},
       VerifierMode::kOnline,
       "threshold: 0 verified observer timestamps, 1 required"},
      {{0, 1, 1, 0}, VerifierMode::kOnline, "signed certificate timestamps"},
      {{1, 0, 0, 1}, VerifierMode::kOnline, "transparency log entries"},
      {{1, 1, 1, 0}, VerifierMode::kOffline, ""},
      {{1, 1, 0, 1}, VerifierMode::kOffline, "integrated timestamps"},
      {{0, 1, 1, 0}, VerifierMode::kOffline, "signed certificate timestamps"},
  };
  for (const auto& c : cases) {
    // Works on bare counts with no bundle behind them, so combinations can be tried that a fixture
    // would not easily give.
    auto r = CheckThresholds(c.counts, ThresholdsFor(c.mode));
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    }
  }
}

TEST(Dsse, PreAuthenticationEncoding) {
  // The numbers are byte lengths: 28 for the type and 2 for "{}". With the lengths in front, bytes
  // cannot move from the type to the body and leave the signed text the same.
  EXPECT_EQ(DssePae("application/vnd.in-toto+json", "{}"),
            "DSSEv1 28 application/vnd.in-toto+json 2 {}");
  // Empty parts keep their separators, hence two spaces after the first 0 and one at the very end.
  EXPECT_EQ(DssePae("", ""), "DSSEv1 0  0 ");
}

TEST(Bundle, MediaTypes) {
  // The result is only the minor number, the same for both spellings of version 0.3.
  EXPECT_EQ(*BundleMinorVersion("application/vnd.dev.sigstore.bundle+json;version=0.1"), 1);
  EXPECT_EQ(*BundleMinorVersion("application/vnd.dev.sigstore.bundle+json;version=0.2"), 2);
  EXPECT_EQ(*BundleMinorVersion("application/vnd.dev.sigstore.bundle+json;version=0.3"), 3);
  EXPECT_EQ(*BundleMinorVersion("application/vnd.dev.sigstore.bundle.v0.3+json"), 3);
  // A version above 0.3 is refused in either spelling and not treated as the newest known one. An
  // empty type gets no default.
  for (const char* bad :
       {"application/vnd.dev.sigstore.bundle+json;version=0.4",
        "application/vnd.dev.sigstore.bundle.v0.4+json", "application/json", ""}) {
    EXPECT_FALSE(BundleMinorVersion(bad)) << bad;
  }
}

TEST(Bundle, MalformedDocumentsAreRefused) {
  auto f = MakeFixture();
  // 600 brackets that are never closed pass the limit of 512 levels before the text ends, so the
  // depth is reported and not the cut-off JSON.
  std::string deep(600, '[');
  struct Case {
    std::string json;
    std::string want;
  };
  // The cases go from text that is not JSON to well-formed documents that lack usable contents,
  // each stopping at a later requirement of the parser.
  const std::vector<Case> cases = {
      {f.bundle_json.substr(0, f.bundle_json.size() / 2), "failed to parse bundle"},
      {deep, "nesting deeper than 512 levels"},
      {"[]", "bundle is not a JSON object"},
      {R"({"mediaType":"application/vnd.dev.sigstore.bundle.v0.3+json"})",
       "bundle has no verification material"},
      {R"({"mediaType":"application/vnd.dev.sigstore.bundle.v0.3+json","verificationMaterial":{"publicKey":{"hint":"x"}}})",
       "bare public key"},
  };
  for (const auto& c : cases) {
    auto r = ParseBundle(c.json);
    // Only the first 40 characters are printed, as the cut bundle is long.
    ASSERT_FALSE(r) << c.json.substr(0, 40);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
}

TEST(TrustedRoot, TimesAndWindows) {
  EXPECT_EQ(*ParseRfc3339("2021-03-07T03:20:29Z"), 1615087229);
  // The fraction is dropped, not rounded: .999 stays in second 1672531199 and does not move on to
  // the new year.
  EXPECT_EQ(*ParseRfc3339("2022-12-31T23:59:59.999Z"), 1672531199);
  // The offset is taken off, so 05:20:29 at +02:00 is the same second as 03:20:29Z above.
  EXPECT_EQ(*ParseRfc3339("2021-03-07T05:20:29+02:00"), 1615087229);
  EXPECT_FALSE(ParseRfc3339("2021-03-07"));
  // A time without Z or an offset is refused, since it names no definite moment.
  EXPECT_FALSE(ParseRfc3339("2021-03-07T03:20:29"));
  // Both ends belong to the window, so 10 and 20 are inside while 9 and 21 are not.
  ValidityWindow w{.start = 10, .end = 20};
  EXPECT_FALSE(w.Contains(9));
  EXPECT_TRUE(w.Contains(10));
  EXPECT_TRUE(w.Contains(20));
  EXPECT_FALSE(w.Contains(21));
  // A window without an end stays open, even for a time tens of thousands of years ahead. The LL
  // is needed because shifting a 32-bit int by 40 is undefined.
  EXPECT_TRUE(ValidityWindow{.start = 10}.Contains(1LL << 40));
}

}  // namespace
}  // namespace velmora::provenance

namespace velmora::provenance {
namespace {

// Builds its input by hand because VerifyFixture has no way to set the clock.
TEST(GeneratedBundles, TimesPastTheClockAndMessageSignaturesAreRefused) {
  auto f = testing::MakeFixture();
  auto root = ParseTrustedRoot(f.trusted_root_json);
  auto bundle = ParseBundle(f.bundle_json);
  // Both results are dereferenced below, so the test has to stop here if either failed to parse.
  ASSERT_TRUE(root && bundle);
  VerifyInput in{.artifact_sha256 = ArtifactDigest(f.artifact),
                 .bundle = &*bundle,
                 .root = &*root,
                 .identity = f.policy,
                 .now = [] { return testing::kSigningTime - 3600; }};
  auto r = VerifyBundle(in, VerifierMode::kOffline);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timestamp 2025-06-15T12:01:00Z lies in the future");
  // 61 seconds after signing is 12:01:01Z, one second past the entry's time, and the same bundle
  // is accepted.
  in.now = [] { return testing::kSigningTime + 61; };
  EXPECT_TRUE(VerifyBundle(in, VerifierMode::kOffline));

  auto doc = nlohmann::json::parse(f.bundle_json);
  // Swaps the envelope for a message signature and keeps the verification material, so only the
  // kind of signed content differs.
  doc.erase("dsseEnvelope");
  doc["messageSignature"] = {{"messageDigest", {{"algorithm", "SHA2_256"}, {"digest", ""}}},
                             {"signature", ""}};
  auto message = ParseBundle(doc.dump());
  // Such a bundle parses without error; the refusal comes from VerifyBundle.
  ASSERT_TRUE(message) << message.error().message();
  // The input keeps the later clock set above, so the failure below cannot be the one about a
  // future timestamp.
  in.bundle = &*message;
  r = VerifyBundle(in, VerifierMode::kOffline);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bundle carries a message signature, not a DSSE envelope");
}

}  // namespace
}  // namespace velmora::provenance
