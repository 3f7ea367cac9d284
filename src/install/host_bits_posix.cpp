/*
 * Implements the host facilities with POSIX calls: temporary files and directories, the process
 * user's identity and home, and appending to a file. Failures come back as values carrying the
 * errno text, and the temporary file remover only logs a warning. A created path belongs to the
 * caller, who must remove it, for instance through TempFileRemover.
 */
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/os_error.h"
#include "host/logger.h"
#include "host/probes.h"
#include "install/host_bits.h"

namespace velmora::install {

namespace {
namespace fs = std::filesystem;

// The standard library consults the environment, TMPDIR first, and reports an error if the result
// is not a directory; /tmp is the fallback then.
std::string tempDir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? "/tmp" : dir.string();
}
}  // namespace

std::expected<std::string, TempFileError> createTempFile(std::string_view pattern) {
  size_t star = pattern.find('*');
  std::string prefix(pattern.substr(0, star));
  // The pattern "get-*.sh" splits into "get-" and ".sh", giving a template that ends in
  // "get-XXXXXX.sh" with a suffix length of 3. Without a star, the whole pattern is the prefix and
  // the random part comes last.
  std::string suffix = star == std::string_view::npos ? "" : std::string(pattern.substr(star + 1));
  std::string path = tempDir() + "/" + prefix + "XXXXXX" + suffix;
  // The call overwrites the X characters in place, so it needs a writable, NUL-terminated copy,
  // and the final name is read back from that buffer.
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    return std::unexpected(TempFileError{false, Error(base::ErrnoText(errno))});
  }
  std::string made(buf.data());
  if (::close(fd) != 0) {
    // Saved first because unlink may overwrite errno, and the caller should see why close failed.
    int err = errno;
    ::unlink(made.c_str());
    return std::unexpected(TempFileError{true, Error(base::ErrnoText(err))});
  }
  return made;
}

// On success the spinner is left running for the caller's next stage; only a failure ends it here.
Result<std::string> createScriptTempFile(host::Logger& log,
                                         const std::shared_ptr<host::LoadingSpinner>& spinner,
                                         std::string_view pattern) {
  auto tmp = createTempFile(pattern);
  if (tmp) return *tmp;
  if (tmp.error().atClose) {
    log.LoadingFail(spinner, "Failed to close temp file");
    return WrapErr("failed to close temp file", tmp.error().error);
  }
  log.LoadingFail(spinner, "Failed to create temp file");
  return WrapErr("failed to create temp file", tmp.error().error);
}

Result<std::string> makeTempDir(std::string_view prefix) {
  std::string path = tempDir() + "/" + std::string(prefix) + "XXXXXX";
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  // mkdtemp creates the directory with mode 0700, which is what makes it private.
  if (::mkdtemp(buf.data()) == nullptr) return Fail(base::ErrnoText(errno));
  return std::string(buf.data());
}

TempFileRemover::~TempFileRemover() {
  std::error_code ec;
  // A file that is already gone is not an error for this overload, so no warning follows. It also
  // reports through ec, where the other form could throw out of a destructor.
  fs::remove(path_, ec);
  if (ec) log_.Warning("Failed to remove temp file {}: {}", path_, ec.message());
}

int64_t processUID() { return static_cast<int64_t>(::getuid()); }

std::string processAccountName() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A missing entry is reported as success with a null result, so both must be checked. The
  // strings in pw point into buf and are copied into the return value before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return "";
  }
  return pw.pw_name != nullptr ? pw.pw_name : "";
}

Result<std::string> userHomeDir(const host::HostView& host) {
  // An empty HOME counts as unset and falls through to the user database.
  if (std::string home = host.Getenv("HOME"); !home.empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      pw.pw_dir != nullptr && *pw.pw_dir != '\0') {
    return std::string(pw.pw_dir);
  }
  return Fail("$HOME is not defined");
}

AppendResult appendToFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return {false, Fail(base::ErrnoText(errno))};
  AppendResult result{true, Ok()};
  // A write may take only part of the data: after 4 of 10 bytes, the remaining 6 go round again.
  // An interrupted call is repeated with nothing dropped. Other errors stop the loop, possibly
  // with some data already appended.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result.written = Fail(base::ErrnoText(errno));
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // A close error is reported only if the writes succeeded, so it cannot hide an earlier cause.
  if (::close(fd) != 0 && result.written) result.written = Fail(base::ErrnoText(errno));
  return result;
}

}  // namespace velmora::install
