/*
 * Pulls a container image and checks that the local copy is the one its provenance attestation
 * names. The step adapts the Docker and cosign objects into an ImagePullRoad of callbacks, and
 * PullAndVerifyImage runs them in a fixed order: digest before, pull, digest after, attestation,
 * comparison. The attested digest is dug out of cosign's JSON output. A failed pull, verification
 * or comparison ends the step with an error, while failing to read the digest for the up-to-date
 * check does not.
 */
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/error.h"
#include "base/json.h"
#include "host/logger.h"
#include "install/image_interfaces.h"
#include "install/settings.h"
#include "install/step.h"
#include "install/steps.h"

namespace velmora::install {

ProvenanceSettings DefaultProvenanceSettings() {
  // The values are matched by position, so their order must follow the fields of
  // ProvenanceSettings.
  return {kProvenanceTimeout,  kCertIdentityRegexp, kCertOIDCIssuer,
          kWorkflowRepository, kWorkflowName,       kAttestationType};
}

// Unwraps two layers: the outer JSON object holds a base64 payload, which decodes to an in-toto
// statement whose first subject carries the sha256 digest. Later subjects are not looked at.
Result<std::string> extractSubjectDigest(std::string_view output) {
  size_t b = output.find_first_not_of(" \t\r\n");
  size_t e = output.find_last_not_of(" \t\r\n");
  // For " {}\n" b is 1 and e is 2, so the length is 2. Blank output is handled apart because
  // substr would throw for a start of npos.
  std::string_view body = b == std::string_view::npos ? "" : output.substr(b, e - b + 1);
  nlohmann::json env = base::ParseJSONOrDiscarded(body);
  if (env.is_discarded() || !env.is_object()) {
    return WrapErr("failed to parse cosign output", Error("not a single JSON object"));
  }
  std::string payload;
  // An absent payload stays empty and gets the "empty payload" error below, while one of another
  // type is reported as a parse failure.
  if (auto it = env.find("payload"); it != env.end()) {
    if (!it->is_string()) {
      return WrapErr("failed to parse cosign output", Error("payload is not a string"));
    }
    payload = it->get<std::string>();
  }
  if (payload.empty()) return Fail("cosign output has empty payload");
  auto decoded = base::Base64Decode(payload);
  if (!decoded) return WrapErr("failed to decode attestation payload", decoded.error());
  nlohmann::json st = base::ParseJSONOrDiscarded(*decoded);
  if (st.is_discarded() || !st.is_object() ||
      (st.contains("subject") && !st["subject"].is_array())) {
    return WrapErr("failed to parse attestation statement", Error("not an in-toto statement"));
  }
  // The contains test must come first, since indexing a non-const JSON object with an absent key
  // would insert a null entry.
  if (!st.contains("subject") || st["subject"].empty()) {
    return Fail("attestation contains no subjects");
  }
  const auto& first = st["subject"][0];
  // The order matters: each test makes the next lookup valid, as a const JSON value must not be
  // indexed with an absent key.
  if (!first.is_object() || !first.contains("digest") || !first["digest"].is_object() ||
      !first["digest"].contains("sha256") || !first["digest"]["sha256"].is_string() ||
      first["digest"]["sha256"].get<std::string>().empty()) {
    return Fail("attestation subject has no sha256 digest");
  }
  return first["digest"]["sha256"].get<std::string>();
}

Status compareDigests(const std::string& pulled, const std::string& attested) {
  // An exact text comparison, so both digests must come in the same form, without the "sha256:"
  // that the message adds itself.
  if (pulled == attested) return Ok();
  return Failf("image digest mismatch: pulled sha256:{} does not match attested sha256:{}", pulled,
               attested);
}

Result<std::string> verifyProvenance(Logger& log, attestationVerifier& v, const std::string& image,
                                     const ProvenanceSettings& s) {
  auto spinner = log.LoadingStart("Verifying image SLSA provenance...");
  auto out = v.VerifyAttestation(image, s.AttestationType, s.CertIdentityRegexp, s.CertOIDCIssuer,
                                 s.WorkflowRepository, s.WorkflowName, s.Timeout, &log);
  if (!out) {
    log.LoadingFail(spinner, "Image provenance verification failed");
    return std::unexpected(out.error());
  }
  log.LoadingStop(spinner, "Image provenance verified successfully");
  auto digest = extractSubjectDigest(*out);
  if (!digest) return WrapErr("failed to extract digest from attestation", digest.error());
  return digest;
}

Status PullAndVerifyImage(Logger& log, const ImagePullRoad& road) {
  std::string before;
  // A null up_to_date means the caller does not need the answer, and both digest lookups are
  // skipped. If the first lookup fails, perhaps because the image was not there yet, before stays
  // empty and the image is not reported as up to date.
  if (road.up_to_date) {
    if (auto d = road.digest(); d) {
      before = *d;
      log.Debug("Pre-pull image digest: sha256:{}", before);
    }
  }
  auto spinner = log.LoadingStart("Pulling Docker image: " + road.image);
  if (auto st = road.pull(); !st) {
    log.LoadingFail(spinner, road.pull_failed);
    return st;
  }
  log.LoadingStop(spinner, "Successfully pulled image");
  if (road.up_to_date && !before.empty()) {
    // The flag is only ever set to true here, so the caller must start it at false. An unchanged
    // image still goes on to verification.
    if (auto after = road.digest(); after && *after == before) {
      *road.up_to_date = true;
      log.Success("Image is already up to date (sha256:{}...)", before.substr(0, 12));
    }
  }
  if (road.skip_verify) {
    log.Info("Skipping image provenance verification");
    return Ok();
  }
  auto attested = verifyProvenance(log, road.cosign, road.image, road.settings);
  if (!attested) return std::unexpected(attested.error());
  log.Debug("Attested image digest: sha256:{}", *attested);
  // Cosign was given the image reference, not the local copy, so the local digest is read after
  // the pull and compared. Without this, a reference that moved between pull and verification
  // would go unnoticed.
  auto pulled = road.pulled_digest();
  if (!pulled) return std::unexpected(pulled.error());
  log.Debug("Pulled image digest: sha256:{}", *pulled);
  VELMORA_TRY(compareDigests(*pulled, *attested));
  log.Success("Pulled image digest matches attested digest");
  return Ok();
}

Status step_VerifyImage::Run(Logger& log) {
  // Both instances are dereferenced unconditionally, so they must be set before Run,
  // CosignInstance even when SkipVerify is true. The callbacks capture by reference, which holds
  // because they are used before Run returns.
  imagePuller& docker = *DockerInstance;
  return PullAndVerifyImage(log, {.image = ImageToPull,
                                  .cosign = *CosignInstance,
                                  .settings = Settings,
                                  .skip_verify = SkipVerify,
                                  .up_to_date = ImageUpToDate,
                                  .digest = [&]() -> std::optional<std::string> {
                                    // The error is dropped here because this lookup only serves
                                    // the up-to-date check, and an image not yet pulled is an
                                    // ordinary case.
                                    auto d = docker.ImageDigest(ImageToPull, &log);
                                    if (!d) return std::nullopt;
                                    return *d;
                                  },
                                  .pull = [&] { return docker.Pull(ImageToPull, &log); },
                                  .pull_failed = "Failed to pull image",
                                  .pulled_digest = [&]() -> Result<std::string> {
                                    // The same lookup keeps its error here, because without the
                                    // pulled digest there is nothing to compare and the step has
                                    // to fail.
                                    auto d = docker.ImageDigest(ImageToPull, &log);
                                    if (!d)
                                      return WrapErr("failed to get digest of pulled image",
                                                     d.error());
                                    return d;
                                  }});
}

}  // namespace velmora::install
