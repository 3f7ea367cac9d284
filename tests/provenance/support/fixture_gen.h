// Signed bundles of our own: a certificate authority, a CI-style signing
// certificate with the identity extensions and an embedded SCT, a
// certificate-transparency log, a transparency log with inclusion promises
// and proofs with checkpoints, and a timestamp authority. Each option breaks
// or leaves out one thing, for the cases real bundles do not show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "provenance/checks.h"

namespace velmora::provenance::testing {

struct FixtureOptions {
  std::string artifact = "velmora release archive\n";
  std::string media_type = "application/vnd.dev.sigstore.bundle.v0.3+json";
  // Certificate contents.
  std::string san =
      "https://github.com/maker/release-tools/.github/workflows/delegator.yml@refs/tags/v1.2.0";
  std::string issuer = "https://token.actions.githubusercontent.com";
  bool issuer_legacy_encoding = false;  // the old issuer extension, raw bytes
  std::string workflow_repository = "maker/velmora";
  std::string workflow_name = "Release";
  bool workflow_der_encoding = false;  // the workflow extensions as DER strings
  // The ref of the run: the source-repository-ref extension (a DER string),
  // or only the legacy workflow-ref one (raw bytes); empty: neither.
  std::string source_ref = "refs/tags/v1.2.0";
  bool source_ref_legacy_only = false;
  bool code_signing = true;
  bool leaf_from_other_ca = false;  // signed by a CA the root does not hold
  // Certificate transparency.
  int scts = 1;
  bool sct_unknown_log = false;
  bool sct_bad_signature = false;
  // Envelope and statement.
  std::string builder_id =
      "https://github.com/maker/velmora/.github/workflows/release.yml@refs/tags/v1.2.0";
  bool dsse_bad_signature = false;
  bool subject_other_digest = false;
  // Transparency log.
  int tlog_entries = 1;
  bool promise = true;
  bool proof = true;
  bool promise_bad = false;
  bool proof_bad = false;
  bool checkpoint_bad_signature = false;
  bool checkpoint_other_root = false;
  bool log_unknown = false;
  bool body_other_payload = false;
  bool integrated_time_zero = false;
  int64_t integrated_offset = 60;  // seconds after the certificate's start
  // Trust windows.
  bool ca_window_excludes_signing = false;
  bool log_window_excludes_signing = false;
  // RFC 3161.
  bool tsa = false;
  bool tsa_bad = false;     // the timestamp covers other data
  int64_t tsa_offset = 30;  // seconds after the certificate's start
};

struct Fixture {
  std::string artifact;
  std::string bundle_json;
  std::string trusted_root_json;
  IdentityPolicy policy;  // the identity the certificate carries
  std::string builder_prefix;
};

// Start of the signing certificate's ten-minute life (2025-06-15).
inline constexpr int64_t kSigningTime = 1749988800;

Fixture MakeFixture(const FixtureOptions& opts = {});

// RFC 6962 tree hashes over leaf hashes, and the audit path of one leaf.
std::string MerkleLeafHash(std::string_view entry);
std::string MerkleRoot(const std::vector<std::string>& leaf_hashes);
std::vector<std::string> MerklePath(const std::vector<std::string>& leaf_hashes, size_t index);

}  // namespace velmora::provenance::testing
