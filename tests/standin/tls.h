// A fresh self-signed certificate for the stand-in's TLS port: P-256, valid
// for a week, subject alternative names localhost, 127.0.0.1 and ::1.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::standin {

struct KeyPair {
  std::string keyPEM;
  std::string certPEM;
};

Result<KeyPair> MakeSelfSigned();

}  // namespace velmora::standin
