// The Sigstore bundle verifier behind the upgrade's ProvenanceVerifier: the
// bundle is parsed once, then each attempt parses the trusted root and runs
// every check with the mode's thresholds. The upgrade command hands it to the
// validator; a validator without a verifier fails closed.
#pragma once

#include <memory>

#include "upgrade/validate.h"

namespace velmora::upgrade {

std::shared_ptr<const ProvenanceVerifier> NewSigstoreVerifier();

}  // namespace velmora::upgrade
