// The checks one by one, on the parts of a real bundle and on small inputs.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "provenance/bundle.h"
#include "provenance/checks.h"
#include "provenance/crypto.h"
#include "provenance/support/fixture_gen.h"
#include "provenance/trusted_root.h"
#include "support/run.h"

namespace velmora::provenance {
namespace {

// Runs the provenance checks singly, mostly on recorded bundles read from the fixture directory.
// Load parses a bundle with its trusted root, and a test first shows that the untouched parts
// pass, then changes one thing in a copy and expects the check that covers it to fail. Where
// several checks could object, the error text is compared too, to prove which one did. The Merkle
// test needs no recorded data: it builds small trees with the fixture generator's hash functions.
std::string Fixture(const std::string& rel) {
  return velmora::testing::ReadFile(std::string(VELMORA_SOURCE_DIR) +
                                    "/tests/fixtures/provenance/" + rel);
}

// Owns the parsed certificates and keys; the raw leaf, log and key pointers the tests take from it
// are good only while it lives.
struct Real {
  TrustedRoot root;
  Bundle bundle;
};

// The default root serves the bundles under real/; the conformance bundle comes with a root of its
// own and has to name it.
Real Load(const std::string& bundle, const std::string& root = "real/trusted_root.json") {
  auto r = ParseTrustedRoot(Fixture(root));
  auto b = ParseBundle(Fixture(bundle));
  EXPECT_TRUE(r && b);
  return Real{*r, *b};
}

const char* kLint = "real/rules_lint-v1.3.1.tar.gz.intoto.jsonl";
const char* kDelegator = "real/delegator-v2.1.0-binary-linux-amd64-push-v14.2.build.slsa";

TEST(Checks, TransparencyLogEntryParts) {
  for (const char* name : {kLint, kDelegator}) {
    Real real = Load(name);
    const TlogEntry& entry = real.bundle.tlog_entries.at(0);
    const LogKey* log = real.root.FindTlog(entry.log_id);
    ASSERT_NE(log, nullptr);
    X509* leaf = real.bundle.certificates[0].get();
    EXPECT_TRUE(CheckTlogBody(entry, *real.bundle.dsse, leaf)) << name;
    EXPECT_TRUE(CheckInclusionPromise(entry, *log)) << name;
    EXPECT_TRUE(CheckInclusionProof(entry)) << name;
    EXPECT_TRUE(CheckCheckpoint(*entry.inclusion_proof, *log)) << name;

    // The promise signs both the log index and the integrated time, so moving either by one must
    // break it. The copy is reset in between so that only one field differs at a time.
    TlogEntry moved = entry;
    moved.log_index += 1;
    EXPECT_FALSE(CheckInclusionPromise(moved, *log));
    moved = entry;
    moved.integrated_time += 1;
    EXPECT_FALSE(CheckInclusionPromise(moved, *log));

    TlogEntry proof = entry;
    // The order of the path matters: its hashes are combined from the leaf upwards, so swapping
    // the first two gives another root.
    std::swap(proof.inclusion_proof->hashes[0], proof.inclusion_proof->hashes[1]);
    EXPECT_FALSE(CheckInclusionProof(proof));
    proof = entry;
    // Flipping the lowest bit turns a left leaf into a right one or the reverse, so the first pair
    // is hashed in the wrong order.
    proof.inclusion_proof->log_index ^= 1;
    EXPECT_FALSE(CheckInclusionProof(proof));
    proof = entry;
    proof.inclusion_proof->hashes.pop_back();
    EXPECT_FALSE(CheckInclusionProof(proof));

    InclusionProof note = *entry.inclusion_proof;
    // The note itself is untouched here; only the proof's size no longer agrees with it, and the
    // error must say so rather than blame the signature.
    note.tree_size += 1;
    auto r = CheckCheckpoint(note, *log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "checkpoint: tree size differs from the inclusion proof's");
    note = *entry.inclusion_proof;
    // Overwrites the first five characters of the signed text. Size and root hash still agree with
    // the proof, so the signature is what has to fail.
    note.checkpoint.replace(0, 5, "REKOR");
    r = CheckCheckpoint(note, *log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "checkpoint: signature does not verify");
    // A key of another log: no signature of that log on the note.
    const LogKey& other = real.root.tlogs.at(1);
    r = CheckCheckpoint(*entry.inclusion_proof, other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "checkpoint: no signature by the log");

    DsseEnvelope env = *real.bundle.dsse;
    // One more space leaves the JSON meaning the same but changes the bytes, and the log entry is
    // bound to the bytes.
    env.payload += " ";
    EXPECT_FALSE(CheckTlogBody(entry, env, leaf));
  }
}

TEST(Checks, InclusionProofsOfEveryLeafOfSmallTrees) {
  // Sizes up to 17 take in the full trees of 1, 2, 4, 8 and 16 leaves and the lopsided ones
  // between. With 17 leaves, leaf 0 has a path of five hashes and leaf 16 a path of one; a single
  // leaf has an empty path and is its own root.
  for (size_t size = 1; size <= 17; ++size) {
    std::vector<std::string> leaves;
    for (size_t i = 0; i < size; ++i) {
      leaves.push_back(testing::MerkleLeafHash("entry " + std::to_string(i)));
    }
    for (size_t index = 0; index < size; ++index) {
      TlogEntry e;
      // The same text that was hashed into the leaves above: the check hashes the body itself and
      // takes no leaf hash from the caller.
      e.body = "entry " + std::to_string(index);
      e.inclusion_proof = InclusionProof{.log_index = static_cast<int64_t>(index),
                                         .tree_size = static_cast<int64_t>(size),
                                         .root_hash = testing::MerkleRoot(leaves),
                                         .hashes = testing::MerklePath(leaves, index)};
      EXPECT_TRUE(CheckInclusionProof(e)) << size << "/" << index;
      // (The tree size alone is bound by the checkpoint, not by the path.)
      std::string root = e.inclusion_proof->root_hash;
      e.inclusion_proof->root_hash[0] ^= 1;
      EXPECT_FALSE(CheckInclusionProof(e)) << size << "/" << index;
      // Put the good root back, so that the changed body alone causes the next failure.
      e.inclusion_proof->root_hash = root;
      e.body += "x";
      EXPECT_FALSE(CheckInclusionProof(e)) << size << "/" << index;
    }
  }
}

TEST(Checks, CertificateParts) {
  Real real = Load(kDelegator);
  X509* leaf = real.bundle.certificates[0].get();
  // The time the log recorded stands for the signing time, at which the short-lived leaf has to be
  // valid.
  int64_t t = real.bundle.tlog_entries[0].integrated_time;
  auto chain = CheckCertificateChain(leaf, real.root, t);
  ASSERT_TRUE(chain) << chain.error().message();
  // Leaf first, then its issuer, then the root; the SCT checks below rely on this order.
  ASSERT_EQ(chain->size(), 3u);
  // The leaf lives ten minutes: a day later it no longer chains.
  auto late = CheckCertificateChain(leaf, real.root, t + 86400);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("certificate has expired"), std::string::npos);
  // Before every authority's window.
  auto early = CheckCertificateChain(leaf, real.root, 1500000000);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().message().find("no certificate authority"), std::string::npos);

  auto scts = CheckScts(leaf, (*chain)[1].get(), real.root);
  ASSERT_TRUE(scts) << scts.error().message();
  EXPECT_EQ(*scts, 1);
  // Against the wrong issuer key the precertificate signature differs.
  auto wrong = CheckScts(leaf, (*chain)[2].get(), real.root);
  EXPECT_FALSE(wrong);

  EXPECT_TRUE(CheckCodeSigningUsage(leaf));
  EXPECT_FALSE(CheckCodeSigningUsage((*chain)[1].get()));

  EXPECT_EQ(*CertificateIssuer(leaf), "https://token.actions.githubusercontent.com");
  EXPECT_EQ(*ExtensionText(leaf, kOidWorkflowRepository), "slsa-framework/example-package");
  // The issuing certificate has no such extension, and that must come back as a failure, not as
  // empty text.
  EXPECT_FALSE(ExtensionText((*chain)[1].get(), kOidWorkflowRepository));
}

TEST(Checks, Rfc3161TimestampOfARealBundle) {
  Real real = Load("conformance/intoto-with-custom-trust-root/bundle.sigstore.json",
                   "conformance/intoto-with-custom-trust-root/trusted_root.json");
  ASSERT_EQ(real.bundle.rfc3161_timestamps.size(), 1u);
  const std::string& sig = real.bundle.dsse->signatures[0].sig;
  auto t = CheckRfc3161Timestamp(real.bundle.rfc3161_timestamps[0], sig, real.root);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(FormatUnixTime(*t), "2023-02-01T00:00:00Z");
  // The timestamp covers the envelope's signature bytes, so one added character no longer matches
  // the token's imprint.
  auto other = CheckRfc3161Timestamp(real.bundle.rfc3161_timestamps[0], sig + "x", real.root);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("message imprint mismatch"), std::string::npos);
  TrustedRoot no_tsa = real.root;
  no_tsa.timestamp_authorities.clear();
  auto none = CheckRfc3161Timestamp(real.bundle.rfc3161_timestamps[0], sig, no_tsa);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("no timestamp authority"), std::string::npos);
  EXPECT_FALSE(CheckRfc3161Timestamp("not a token", sig, real.root));
}

TEST(Checks, DsseSignatureAndSubjects) {
  Real real = Load(kLint);
  EVP_PKEY* key = X509_get0_pubkey(real.bundle.certificates[0].get());
  EXPECT_TRUE(CheckDsseSignature(*real.bundle.dsse, key));
  DsseEnvelope env = *real.bundle.dsse;
  // The DSSE signature covers the payload type along with the payload, so a changed type fails
  // though the payload is the same.
  env.payload_type = "application/json";
  EXPECT_FALSE(CheckDsseSignature(env, key));
  env = *real.bundle.dsse;
  // The second signature is a copy of the valid one: the count alone is refused, before it matters
  // whether both verify.
  env.signatures.push_back(env.signatures[0]);
  auto two = CheckDsseSignature(env, key);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(),
            "DSSE signature: the envelope carries 2 signatures, expected one");

  auto st = ParseStatement(*real.bundle.dsse);
  ASSERT_TRUE(st);
  std::string archive = Fixture("real/rules_lint-v1.3.1.tar.gz");
  EXPECT_TRUE(CheckArtifactDigest(*st, Sha256(archive)));
  EXPECT_FALSE(CheckArtifactDigest(*st, Sha256(archive + "\n")));
  // A statement without subjects must fail; having nothing to compare is no match.
  EXPECT_FALSE(CheckArtifactDigest(nlohmann::json::object(), Sha256(archive)));
}

}  // namespace
}  // namespace velmora::provenance
