// The two narrow interfaces of the image step: who pulls and inspects images,
// and who checks their signed provenance.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::host {
class Logger;
}  // namespace velmora::host

namespace velmora::install {

using host::Logger;

class imagePuller {
 public:
  virtual ~imagePuller() = default;
  virtual Result<std::string> ImageDigest(const std::string& image, Logger* log) = 0;
  virtual Status Pull(const std::string& image, Logger* log) = 0;
};

class attestationVerifier {
 public:
  virtual ~attestationVerifier() = default;
  virtual Result<std::string> VerifyAttestation(const std::string& image, const std::string& type,
                                                const std::string& identity,
                                                const std::string& issuer,
                                                const std::string& repository,
                                                const std::string& workflow,
                                                const std::string& timeout, Logger* log) = 0;
};

}  // namespace velmora::install
