// The host calls under the credential file reader.
#pragma once

#include <istream>
#include <memory>
#include <string>

#include "base/error.h"

namespace velmora::commands::shared {

// The permission bits of path ("stat <path>: <reason>" on failure).
Result<unsigned> credentialFileMode(const std::string& path);
// The file opened for reading ("open <path>: <reason>" on failure); closed
// when the stream goes away.
Result<std::unique_ptr<std::istream>> openCredentialFile(const std::string& path);

}  // namespace velmora::commands::shared
