// Verification of a Sigstore bundle over a release archive: every check of
// checks.h in order, under one of the two verifiers' thresholds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "provenance/checks.h"

namespace velmora::provenance {

struct Bundle;
struct TrustedRoot;

struct VerifyInput {
  std::string artifact_sha256;  // raw digest of the archive's bytes
  const Bundle* bundle = nullptr;
  const TrustedRoot* root = nullptr;
  IdentityPolicy identity;
  // Unix seconds now; a verified time more than five minutes past it is
  // refused. Empty: the system clock.
  std::function<int64_t()> now;
};

struct VerifiedStatement {
  nlohmann::json statement;
  std::string builder_id;  // predicate.runDetails.builder.id, if any
  // The ref of the run the verified certificate was issued to
  // (SourceRepositoryRef), if it names one.
  std::optional<std::string> source_ref;
  std::vector<int64_t> timestamps;  // every verified time, Unix seconds
  VerifiedCounts counts;
};

// The SHA-256 of a byte string, read in blocks (for large archives).
std::string ArtifactDigest(std::string_view bytes);

Result<VerifiedStatement> VerifyBundle(const VerifyInput& in, VerifierMode mode);

}  // namespace velmora::provenance
