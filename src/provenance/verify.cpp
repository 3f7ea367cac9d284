/*
 * Checks a signed bundle against the trusted root and an identity policy, and returns the
 * statement once every step has passed. The leaf certificate and the envelope signature are
 * checked first, then the log entries and RFC 3161 tokens, whose times gather in the result being
 * built. The certificate chain is checked at those times and not at the current clock, so they
 * must be collected before it. The statement is parsed after the signature, chain and thresholds
 * have been accepted.
 */
#include "provenance/verify.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "provenance/bundle.h"
#include "provenance/crypto.h"
#include "provenance/json_util.h"

namespace velmora::provenance {

std::string ArtifactDigest(std::string_view bytes) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // Blocks of 1 MiB give the same digest as a single update. An input of 2.5 MiB takes two full
  // blocks and one of half a MiB; an empty one skips the loop and yields the hash of no bytes.
  constexpr size_t kBlock = 1 << 20;
  for (size_t off = 0; off < bytes.size(); off += kBlock) {
    size_t n = std::min(kBlock, bytes.size() - off);
    EVP_DigestUpdate(ctx, bytes.data() + off, n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), len);
}

Result<VerifiedStatement> VerifyBundle(const VerifyInput& in, VerifierMode mode) {
  if (in.bundle == nullptr || in.root == nullptr) return Fail("nothing to verify");
  const Bundle& b = *in.bundle;
  const TrustedRoot& root = *in.root;
  if (!b.dsse) return Fail("bundle carries a message signature, not a DSSE envelope");
  const DsseEnvelope& env = *b.dsse;
  X509* leaf = b.certificates.front().get();

  VELMORA_TRY(CheckCodeSigningUsage(leaf));
  VELMORA_TRY(CheckIdentity(leaf, in.identity));
  VELMORA_TRY(CheckDsseSignature(env, X509_get0_pubkey(leaf)));

  VerifiedStatement out;
  for (size_t i = 0; i < b.tlog_entries.size(); ++i) {
    auto r = CheckTlogEntry(b.tlog_entries[i], env, leaf, root);
    if (!r) return WrapErr(fmt::format("transparency log entry {}", i), r.error());
    ++out.counts.tlog_entries;
    // An entry without a time still counts as a log entry but gives no timestamp.
    if (r->integrated_time != 0) {
      ++out.counts.integrated_timestamps;
      out.timestamps.push_back(r->integrated_time);
    }
  }
  for (const auto& token : b.rfc3161_timestamps) {
    auto t = CheckRfc3161Timestamp(token, env.signatures.front().sig, root);
    if (!t) return std::unexpected(t.error());
    ++out.counts.rfc3161_timestamps;
    out.timestamps.push_back(*t);
  }

  int64_t now = in.now ? in.now()
                       : std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  for (int64_t t : out.timestamps) {
    // With now at 1000, a time of 1300 passes and 1301 is refused.
    if (t > now + 300) return Failf("timestamp {} lies in the future", FormatUnixTime(t));
  }

  if (out.timestamps.empty()) {
    return Fail("certificate chain: no verified timestamp to check the certificate at");
  }
  std::vector<CertPtr> chain;
  // The chain has to hold at each time, and the first one found is kept for the SCT check.
  for (int64_t t : out.timestamps) {
    auto c = CheckCertificateChain(leaf, root, t);
    if (!c) return std::unexpected(c.error());
    if (chain.empty()) chain = std::move(*c);
  }
  X509* issuer = chain.size() > 1 ? chain[1].get() : chain[0].get();
  auto scts = CheckScts(leaf, issuer, root);
  if (!scts) return std::unexpected(scts.error());
  out.counts.scts = *scts;

  VELMORA_TRY(CheckThresholds(out.counts, ThresholdsFor(mode)));

  auto statement = ParseStatement(env);
  if (!statement) return std::unexpected(statement.error());
  VELMORA_TRY(CheckArtifactDigest(*statement, in.artifact_sha256));
  if (const nlohmann::json* id = Path(*statement, {"predicate", "runDetails", "builder", "id"});
      id != nullptr && id->is_string()) {
    out.builder_id = id->get<std::string>();
  }
  // Moved only now, because id above points into the statement.
  out.statement = std::move(*statement);
  out.source_ref = SourceRepositoryRef(leaf);
  return out;
}

}  // namespace velmora::provenance
