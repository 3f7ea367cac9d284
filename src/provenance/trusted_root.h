// The trusted root: the certificate authorities, transparency logs,
// certificate-transparency logs and timestamp authorities that signatures
// are checked against, each valid for a window of time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provenance/crypto.h"

namespace velmora::provenance {

// A half-open window in Unix seconds; a missing end means "still valid".
struct ValidityWindow {
  std::optional<int64_t> start;
  std::optional<int64_t> end;
  bool Contains(int64_t t) const { return (!start || t >= *start) && (!end || t <= *end); }
};

// A certificate authority or a timestamp authority: its chain, the issuing
// certificate first and the root last.
struct Authority {
  std::string uri;
  std::vector<CertPtr> chain;
  ValidityWindow valid;
};

// A transparency log or a certificate-transparency log.
struct LogKey {
  std::string base_url;
  std::string log_id;  // raw bytes of the key ID (SHA-256 of the key's DER)
  KeyPtr key;
  ValidityWindow valid;
};

struct TrustedRoot {
  std::vector<Authority> certificate_authorities;
  std::vector<LogKey> tlogs;
  std::vector<LogKey> ctlogs;
  std::vector<Authority> timestamp_authorities;

  // The log with this ID, or nullptr.
  const LogKey* FindTlog(std::string_view log_id) const;
  const LogKey* FindCtlog(std::string_view log_id) const;
};

// "2021-03-07T03:20:29Z", fractions and offsets allowed, as Unix seconds.
Result<int64_t> ParseRfc3339(std::string_view text);

Result<TrustedRoot> ParseTrustedRoot(std::string_view json);

}  // namespace velmora::provenance
