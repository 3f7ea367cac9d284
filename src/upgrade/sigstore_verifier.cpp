/*
 * Bridges the upgrade code and the provenance library. ParseBundle wraps the library's bundle in a
 * type the interface can carry; Verify takes it back out, digests the artifact and hands both to
 * the library with the trusted root and the identity policy. The class keeps no state between
 * calls. Library errors pass through unchanged, and a success yields just the source ref.
 */
#include "upgrade/sigstore_verifier.h"

#include <string_view>
#include <utility>

#include "base/error.h"
#include "provenance/bundle.h"
#include "provenance/checks.h"
#include "provenance/trusted_root.h"
#include "provenance/verify.h"
#include "upgrade/validate.h"

namespace velmora::upgrade {
namespace {

struct SigstoreBundle : ParsedBundle {
  explicit SigstoreBundle(provenance::Bundle b) : bundle(std::move(b)) {}
  provenance::Bundle bundle;
};

class SigstoreVerifier : public ProvenanceVerifier {
 public:
  Result<std::shared_ptr<const ParsedBundle>> ParseBundle(
      std::string_view bundleJSON) const override {
    auto bundle = provenance::ParseBundle(bundleJSON);
    if (!bundle) return std::unexpected(bundle.error());
    return std::make_shared<const SigstoreBundle>(std::move(*bundle));
  }

  Result<VerifiedProvenance> Verify(VerifierMode mode, std::string_view artifact,
                                    const ParsedBundle& parsed, std::string_view trustedRootJSON,
                                    const ProvenanceIdentity& identity,
                                    std::chrono::steady_clock::time_point) const override {
    // A ParsedBundle of another kind, such as the plain one the base class makes, gives null here
    // and is refused instead of being read as a Sigstore bundle.
    const auto* bundle = dynamic_cast<const SigstoreBundle*>(&parsed);
    if (bundle == nullptr) return Fail("bundle was not parsed by the Sigstore verifier");
    auto root = provenance::ParseTrustedRoot(trustedRootJSON);
    if (!root) return std::unexpected(root.error());
    // The input points at the caller's bundle and at the local root without owning them, so both
    // must stay alive until VerifyBundle returns.
    provenance::VerifyInput in{.artifact_sha256 = provenance::ArtifactDigest(artifact),
                               .bundle = &bundle->bundle,
                               .root = &*root,
                               .identity = provenance::IdentityPolicy{
                                   .san_regex = identity.certificate_identity_regex,
                                   .issuer = identity.certificate_issuer,
                                   .workflow_repository = identity.workflow_repository,
                                   .workflow_name = identity.workflow_name,
                               }};
    auto r = provenance::VerifyBundle(in, mode == VerifierMode::kOnline
                                              ? provenance::VerifierMode::kOnline
                                              : provenance::VerifierMode::kOffline);
    if (!r) return std::unexpected(r.error());
    return VerifiedProvenance{.source_ref = std::move(r->source_ref)};
  }
};

}  // namespace

std::shared_ptr<const ProvenanceVerifier> NewSigstoreVerifier() {
  return std::make_shared<SigstoreVerifier>();
}

}  // namespace velmora::upgrade
