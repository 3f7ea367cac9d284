// The image file probe: whether a container image already present on the
// host holds a file, found out without pulling or running the image.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/runner.h"

namespace velmora::host {
class Logger;
}  // namespace velmora::host

namespace velmora::install {

// Runs `docker` with the arguments given.
using SplitOutputRunner = std::function<host::SplitOutput(const std::vector<std::string>& args)>;

// Whether an image already present on the host contains the file; the image
// is neither pulled nor run, and no container or temporary directory is left.
Result<bool> ImageHasFileWith(const SplitOutputRunner& run, const std::string& image,
                              const std::string& filePath);

// Answers whether an image contains a file (present, or an error).
using ImageFileProbe = std::function<Result<bool>(host::Logger& log, const std::string& image,
                                                  const std::string& file)>;

}  // namespace velmora::install
