#include "commands/shared/download_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "commands/shared/content_files.h"

namespace velmora::commands::shared {
namespace {

std::string SysErr(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool acceptable(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/') return false;
  }
  return true;
}

std::string clean(std::string_view name) {
  std::string out = sanitizeFilename(name);
  if (out.starts_with('.')) out[0] = '_';
  return out;
}

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

mode_t currentUmask() {
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

Status writeAll(int fd, std::string_view data, const std::string& name) {
  size_t done = 0;
  while (done < data.size()) {
    size_t chunk = std::min<size_t>(data.size() - done, size_t{1} << 30);
    ssize_t n = ::write(fd, data.data() + done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("write " + name + ": " + SysErr(errno));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// A synced temporary file holding data beside dest; its path, or an error
// after which nothing is left behind.
Result<std::string> writeTemp(const std::string& dest, std::string_view data, mode_t mode) {
  const std::string dir = dirOf(dest);
  std::string tmpl = (dir == "/" ? std::string() : dir) + "/.velmora-download-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail("open " + tmpl + ": " + SysErr(errno));
  auto fail = [&](Error e) -> Result<std::string> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return fail(Error("chmod " + tmpl + ": " + SysErr(errno)));
  if (auto st = writeAll(fd, data, tmpl); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(Error("sync " + tmpl + ": " + SysErr(errno)));
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return Fail("close " + tmpl + ": " + SysErr(errno));
  }
  return tmpl;
}

}  // namespace

std::string safeServerFileName(std::string_view name, std::string_view fallback) {
  std::string out = clean(name);
  if (acceptable(out)) return out;
  out = clean(fallback);
  return acceptable(out) ? out : std::string("download");
}

Status writeNewFileNoReplace(const std::string& path, std::string_view data) {
  auto tmp = writeTemp(path, data, 0644 & ~currentUmask());
  if (!tmp) return std::unexpected(tmp.error());
  // link() never replaces an existing name, unlike rename().
  if (::link(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    if (e == EEXIST) {
      return Failf("{} already exists; not replacing it (use -o to choose another path)", path);
    }
    return Fail("link " + path + ": " + SysErr(e));
  }
  ::unlink(tmp->c_str());
  return Ok();
}

Status writeUserNamedFile(const std::string& path, std::string_view data) {
  std::string dest = path;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) dest = resolved;
  }
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return Failf("open {}: is a directory", path);
    int fd = ::open(dest.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Fail("open " + path + ": " + SysErr(errno));
    auto w = writeAll(fd, data, path);
    ::close(fd);
    return w;
  }
  auto tmp = writeTemp(dest, data, 0644 & ~currentUmask());
  if (!tmp) return std::unexpected(tmp.error());
  if (::rename(tmp->c_str(), dest.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return Fail("rename " + *tmp + " " + path + ": " + SysErr(e));
  }
  return Ok();
}

}  // namespace velmora::commands::shared
