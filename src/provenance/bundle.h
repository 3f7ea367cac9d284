// A Sigstore bundle parsed from its JSON form: the signing certificate, the
// transparency-log entries, RFC 3161 timestamps and the DSSE envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provenance/crypto.h"

namespace velmora::provenance {

struct InclusionProof {
  int64_t log_index = 0;  // index within the tree the proof is for
  int64_t tree_size = 0;
  std::string root_hash;            // raw bytes
  std::vector<std::string> hashes;  // raw bytes, leaf to root
  std::string checkpoint;           // the signed note, as text
};

struct TlogEntry {
  int64_t log_index = 0;
  std::string log_id;  // raw key ID bytes
  std::string kind;
  std::string version;
  int64_t integrated_time = 0;
  std::string body;  // the canonicalized body, decoded
  std::string body_base64;
  std::optional<std::string> signed_entry_timestamp;  // raw signature bytes
  std::optional<InclusionProof> inclusion_proof;
};

struct DsseSignature {
  std::string sig;  // raw bytes
  std::string keyid;
};

struct DsseEnvelope {
  std::string payload;  // decoded
  std::string payload_type;
  std::vector<DsseSignature> signatures;
};

struct Bundle {
  std::string media_type;
  int minor_version = 0;  // 1, 2 or 3 of the 0.x bundle versions
  // The signing certificate first, then any further certificates given.
  std::vector<CertPtr> certificates;
  std::vector<TlogEntry> tlog_entries;
  std::vector<std::string> rfc3161_timestamps;  // DER tokens
  std::optional<DsseEnvelope> dsse;
  bool has_message_signature = false;
};

// The bundle version of a media type (1, 2 or 3), or an error naming an
// unsupported one.
Result<int> BundleMinorVersion(std::string_view media_type);

Result<Bundle> ParseBundle(std::string_view json);

}  // namespace velmora::provenance
