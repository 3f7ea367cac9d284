// The Sigstore bundle verifier behind the upgrade's ProvenanceVerifier: the
// bundle is parsed once, then each attempt parses the trusted root and runs
// every check with the mode's thresholds. The upgrade command hands it to the
// validator; a validator without a verifier fails closed.
#pragma once

#include <memory>

namespace velmora::upgrade {

class ProvenanceVerifier;

std::shared_ptr<const ProvenanceVerifier> NewSigstoreVerifier();

}  // namespace velmora::upgrade
