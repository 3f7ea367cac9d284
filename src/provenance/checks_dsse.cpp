// Checks on the envelope and its statement, and the verifiers' thresholds.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "provenance/bundle.h"
#include "provenance/checks.h"
#include "provenance/crypto.h"
#include "provenance/json_util.h"

namespace velmora::provenance {

// Builds the exact bytes a DSSE signature covers. The two lengths fix where the type and the
// payload end, so two different pairs cannot give the same bytes: type "a/b" with payload "hi"
// becomes "DSSEv1 3 a/b 2 hi".
std::string DssePae(std::string_view payload_type, std::string_view payload) {
  return fmt::format("DSSEv1 {} {} {} ", payload_type.size(), payload_type, payload.size()) +
         std::string(payload);
}

Status CheckDsseSignature(const DsseEnvelope& env, EVP_PKEY* key) {
  if (env.signatures.size() != 1) {
    return Failf("DSSE signature: the envelope carries {} signatures, expected one",
                 env.signatures.size());
  }
  // The signed bytes include the payload type, so changing either the type or the payload makes
  // verification fail.
  if (!VerifySignature(key, DssePae(env.payload_type, env.payload), env.signatures[0].sig)) {
    return Fail("DSSE signature: does not verify with the certificate's key");
  }
  return Ok();
}

// Reads the payload without looking at its signature; CheckDsseSignature covers that separately.
Result<nlohmann::json> ParseStatement(const DsseEnvelope& env) {
  if (env.payload_type != "application/vnd.in-toto+json") {
    return Failf("statement: unexpected payload type {}", env.payload_type);
  }
  auto j = ParseJson(env.payload, "statement");
  if (!j) return std::unexpected(j.error());
  // rfind from position 0 is a prefix test, so the statement version after the last slash may be
  // anything.
  if (!j->is_object() || StringField(*j, "_type").rfind("https://in-toto.io/Statement/", 0) != 0) {
    return Fail("statement: not an in-toto statement");
  }
  return *j;
}

// Takes the digest as raw bytes and compares it in hex. One matching subject is enough; a missing
// or empty subject list fails.
Status CheckArtifactDigest(const nlohmann::json& statement, std::string_view sha256) {
  std::string want = HexEncode(sha256);
  const nlohmann::json* subjects = Path(statement, {"subject"});
  if (subjects != nullptr && subjects->is_array()) {
    for (const auto& s : *subjects) {
      std::string got = StringField(s.value("digest", nlohmann::json::object()), "sha256");
      // HexEncode writes lower case, so a digest written in upper case is folded before the
      // comparison.
      std::transform(got.begin(), got.end(), got.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (got == want) return Ok();
    }
  }
  return Failf("artifact digest: sha256:{} is not a subject of the statement", want);
}

// Online mode accepts any observer timestamp, while the other branch insists on an integrated one.
// Fields not named here keep their defaults.
Thresholds ThresholdsFor(VerifierMode mode) {
  if (mode == VerifierMode::kOnline) {
    return Thresholds{.scts = 1, .tlog_entries = 1, .observer_timestamps = 1};
  }
  return Thresholds{.scts = 1, .integrated_timestamps = 1};
}

Status CheckThresholds(const VerifiedCounts& c, const Thresholds& want) {
  if (c.scts < want.scts) {
    return Failf("threshold: {} verified signed certificate timestamps, {} required", c.scts,
                 want.scts);
  }
  if (c.tlog_entries < want.tlog_entries) {
    return Failf("threshold: {} verified transparency log entries, {} required", c.tlog_entries,
                 want.tlog_entries);
  }
  // Both kinds of timestamp count here: 0 integrated plus 1 RFC 3161 gives 1, enough for online
  // mode. The check on integrated timestamps alone still rejects that pair when one of them is
  // required.
  int observer = c.integrated_timestamps + c.rfc3161_timestamps;
  if (observer < want.observer_timestamps) {
    return Failf("threshold: {} verified observer timestamps, {} required", observer,
                 want.observer_timestamps);
  }
  if (c.integrated_timestamps < want.integrated_timestamps) {
    return Failf("threshold: {} verified integrated timestamps, {} required",
                 c.integrated_timestamps, want.integrated_timestamps);
  }
  return Ok();
}

}  // namespace velmora::provenance
