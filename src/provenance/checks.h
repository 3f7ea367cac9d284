// The individual checks of bundle verification. Each returns an error whose
// text names the check; VerifyBundle runs them in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "provenance/crypto.h"

namespace velmora::provenance {

struct DsseEnvelope;
struct InclusionProof;
struct LogKey;
struct TlogEntry;
struct TrustedRoot;

// Object identifiers of the identity extensions in signing certificates.
// The first six hold the value's bytes as they stand (the legacy encoding);
// the issuer's newer form holds a DER UTF8String.
inline constexpr const char* kOidIssuerLegacy = "1.3.6.1.4.1.57264.1.1";
inline constexpr const char* kOidWorkflowName = "1.3.6.1.4.1.57264.1.4";
inline constexpr const char* kOidWorkflowRepository = "1.3.6.1.4.1.57264.1.5";
inline constexpr const char* kOidWorkflowRef = "1.3.6.1.4.1.57264.1.6";
inline constexpr const char* kOidIssuer = "1.3.6.1.4.1.57264.1.8";
inline constexpr const char* kOidSourceRepositoryRef = "1.3.6.1.4.1.57264.1.14";

// What a signing certificate must name.
struct IdentityPolicy {
  std::string san_regex;            // searched in the subject alternative name
  std::string issuer;               // compared exactly
  std::string workflow_repository;  // compared exactly; empty: not checked
  std::string workflow_name;        // compared exactly; empty: not checked
};

// The text of an extension in either encoding: a DER string (UTF8String,
// IA5String or PrintableString) is unwrapped, any other value is taken as
// its bytes. Nothing when the certificate lacks it.
std::optional<std::string> ExtensionText(X509* cert, const char* oid);

// The certificate's OIDC issuer: the newer extension, else the legacy one;
// both present and different is an error.
Result<std::string> CertificateIssuer(X509* cert);

// The git ref of the run the certificate was issued to, as the identity
// issuer set it: the source-repository-ref extension, else the legacy
// workflow-ref one ("refs/tags/v1.4.0", "refs/heads/main"). Nothing when the
// certificate carries neither.
std::optional<std::string> SourceRepositoryRef(X509* cert);

// Key usage digital signature and extended key usage code signing.
Status CheckCodeSigningUsage(X509* leaf);

// The subject alternative name (URI or e-mail) against the policy's regular
// expression, then the issuer and the workflow extensions.
Status CheckIdentity(X509* leaf, const IdentityPolicy& policy);

// Chains `leaf` to a certificate authority of the root whose validity
// window holds `at`, checking every certificate's validity at that time.
// Returns the verified chain, leaf first.
Result<std::vector<CertPtr>> CheckCertificateChain(X509* leaf, const TrustedRoot& root, int64_t at);

// The embedded signed certificate timestamps that verify against a
// certificate-transparency log of the root (`issuer` signed the leaf).
// An SCT of an unknown log is skipped; one of a known log that fails to
// verify is an error.
Result<int> CheckScts(X509* leaf, X509* issuer, const TrustedRoot& root);

// The DSSE pre-authentication encoding of a payload.
std::string DssePae(std::string_view payload_type, std::string_view payload);

// The envelope's one signature over its pre-authentication encoding.
Status CheckDsseSignature(const DsseEnvelope& env, EVP_PKEY* key);

// The in-toto statement of the envelope, as JSON.
Result<nlohmann::json> ParseStatement(const DsseEnvelope& env);

// `sha256` (raw bytes) among the statement's subjects.
Status CheckArtifactDigest(const nlohmann::json& statement, std::string_view sha256);

// The entry's body describes this envelope (payload hash, signature) and
// this certificate (dsse 0.0.1 and intoto 0.0.2 entries).
Status CheckTlogBody(const TlogEntry& entry, const DsseEnvelope& env, X509* leaf);

// The signed entry timestamp, by the log's key, over the entry's canonical
// JSON (body, integrated time, log ID, log index).
Status CheckInclusionPromise(const TlogEntry& entry, const LogKey& log);

// The RFC 6962 leaf hash of the body, through the proof's path, gives the
// proof's root hash.
Status CheckInclusionProof(const TlogEntry& entry);

// The checkpoint is signed by the log and names the proof's tree size and
// root hash.
Status CheckCheckpoint(const InclusionProof& proof, const LogKey& log);

struct TlogResult {
  bool promise_verified = false;
  bool proof_verified = false;
  // The verified integrated time: 0 when the entry has none or no promise.
  int64_t integrated_time = 0;
};

// One entry whole: its log in the root, its body, its promise and/or proof
// (at least one, and every one present must verify), and, when the promise
// verified, its integrated time inside the certificate's and the log's
// validity. Only the promise vouches for the time: an entry with a proof
// alone yields no verified time.
Result<TlogResult> CheckTlogEntry(const TlogEntry& entry, const DsseEnvelope& env, X509* leaf,
                                  const TrustedRoot& root);

// An RFC 3161 timestamp token over `signature`, signed by a timestamp
// authority of the root valid at its time. Returns that time.
Result<int64_t> CheckRfc3161Timestamp(std::string_view token, std::string_view signature,
                                      const TrustedRoot& root);

// The two verifiers differ only in what they require to have verified.
enum class VerifierMode { kOnline, kOffline };

struct Thresholds {
  int scts = 0;
  int tlog_entries = 0;
  int observer_timestamps = 0;    // integrated times and RFC 3161 times together
  int integrated_timestamps = 0;  // integrated times of entries whose promise verified
};
Thresholds ThresholdsFor(VerifierMode mode);

struct VerifiedCounts {
  int scts = 0;
  int tlog_entries = 0;
  int integrated_timestamps = 0;
  int rfc3161_timestamps = 0;
};
Status CheckThresholds(const VerifiedCounts& counts, const Thresholds& want);

}  // namespace velmora::provenance
