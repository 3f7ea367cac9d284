#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/os_error.h"
#include "commands/shared/credential_file.h"
#include "state/user_file.h"

namespace velmora::commands::shared {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return base::OsError(op, path, err);
}

}  // namespace

Result<unsigned> credentialFileMode(const std::string& path) {
  // Looked at with the rights of the person the program acts for: a path
  // only reached as root tells nothing of its file.
  int fd = state::OpenUserFile(path, O_PATH);
  if (fd < 0) return std::unexpected(sysError("stat", path, errno));
  struct stat st {};
  int err = ::fstat(fd, &st) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return std::unexpected(sysError("stat", path, err));
  return static_cast<unsigned>(st.st_mode) & 07777u;
}

Result<std::unique_ptr<std::istream>> openCredentialFile(const std::string& path) {
  // Opened with the rights of the person the program acts for.
  auto in = std::make_unique<state::UserFileStream>(path);
  if (!in->is_open()) return std::unexpected(sysError("open", path, in->OpenError()));
  return std::unique_ptr<std::istream>(std::move(in));
}

}  // namespace velmora::commands::shared
