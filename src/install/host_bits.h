// Small host facilities of the runtime steps: temporary files and
// directories, and who the process runs as.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmora::host {
class LoadingSpinner;
class Logger;
struct HostView;
}  // namespace velmora::host

namespace velmora::install {

// Why a temporary file could not be made: at its creation or at its close.
struct TempFileError {
  bool atClose = false;
  Error error;
};

// Creates an empty file in the system's temporary directory, named by pattern
// with its one '*' replaced by a random part, and closes it.
std::expected<std::string, TempFileError> createTempFile(std::string_view pattern);

// createTempFile for a downloaded script while spinner runs: a failure ends
// the spinner with "Failed to create temp file" (or "... close ...") and is
// returned as "failed to create temp file: %w" (or "failed to close ...").
Result<std::string> createScriptTempFile(host::Logger& log,
                                         const std::shared_ptr<host::LoadingSpinner>& spinner,
                                         std::string_view pattern);

// Creates a private directory named prefix followed by a random part in the
// system's temporary directory.
Result<std::string> makeTempDir(std::string_view prefix);

// Removes a temporary file when it goes out of scope; a failed removal is the
// warning "Failed to remove temp file %s: %v".
class TempFileRemover {
 public:
  TempFileRemover(std::string path, host::Logger& log) : path_(std::move(path)), log_(log) {}
  ~TempFileRemover();
  TempFileRemover(const TempFileRemover&) = delete;
  TempFileRemover& operator=(const TempFileRemover&) = delete;

 private:
  std::string path_;
  host::Logger& log_;
};

int64_t processUID();
// The account name of the process's user, empty when the user database has none.
std::string processAccountName();
// The process user's home directory: $HOME, else the user database.
Result<std::string> userHomeDir(const host::HostView& host);

// Appends data to path, creating it with mode 0644 when missing. opened is
// false when the file could not be opened (nothing was written then).
struct AppendResult {
  bool opened = false;
  Status written;
};
AppendResult appendToFile(const std::string& path, std::string_view data);

}  // namespace velmora::install
