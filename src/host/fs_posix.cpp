#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/environ.h"
#include "base/error.h"
#include "host/executor.h"
#include "host/fs.h"
#include "host/process.h"

namespace velmora::host {

Status MakeDirectory(const std::string& path, mode_t perm) {
  if (::mkdir(path.c_str(), perm) == 0) return Ok();
  return Failf("mkdir {}: {}", path, ErrnoText(errno));
}

int64_t PathOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_uid);
}

Status chownNoFollow(const std::string& path, int64_t uid, int64_t gid) {
  // lchown changes a symbolic link itself: a link planted at the path cannot
  // make root hand over whatever it points to.
  if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0) return Ok();
  return Failf("chown {}: {}", path, ErrnoText(errno));
}

void PrependToSearchPath(const std::string& dir) {
  // The process's own search path: the one it changes and its children inherit.
  const std::string old = base::ProcessEnv("PATH");
  std::string path = dir;
  if (!old.empty()) {
    path += ':';
    path += old;
  }
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace velmora::host
