/*
 * Finds one executable by name inside a tar.gz or zip archive held in memory and writes its
 * contents to a path or to a descriptor that is already open. The public functions pack the target
 * into a Destination, the archive name's suffix picks the format, and the reader for that format
 * walks the entries until a base name matches. That entry goes to writeEntry, which checks its
 * type and prepares the target, and copyEntry then streams the data under a byte cap. The first
 * failure ends the work and is returned as a Status.
 */
#include "upgrade/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/os_error.h"

namespace velmora::upgrade {

namespace {

// Frees the libarchive handle on every return path. The entry pointers handed out while reading
// belong to the handle, so they must not be used after it is gone.
struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

std::string archiveError(archive* a) {
  const char* e = archive_error_string(a);
  return e != nullptr ? e : "unknown archive error";
}

// Trailing slashes go first, so "dist/tool/" gives "tool" just as "dist/tool" does. A directory
// can therefore match the executable's name; writeEntry then refuses it by type.
std::string_view baseName(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Status tooLarge(std::string_view executableName, std::uint64_t maxBytes) {
  return Failf("archive entry {} is larger than {} bytes", executableName, maxBytes);
}

// Where the entry goes: an open file (fd, called name in errors) written at
// its offset, or a path opened as mode says and made executable, synced and
// closed.
struct Destination {
  // A value of 0 or more selects the open descriptor. The default of -1 makes writeEntry open name
  // as a path, and mode matters only then.
  int fd = -1;
  std::string name;
  CreateMode mode = CreateMode::kTruncate;
};

Status copyEntry(archive* a, std::string_view executableName, int fd, const std::string& name,
                 std::uint64_t maxBytes) {
  char buf[64 * 1024];
  std::uint64_t written = 0;
  while (true) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) return Ok();
    if (n < 0) return WrapErr("failed to write binary", Error(archiveError(a)));
    // Counted as it comes: whatever size the entry declares, no more than
    // the cap is written.
    written += static_cast<std::uint64_t>(n);
    // Checked before the chunk is written, so the chunk that crosses the cap never reaches the
    // target, while earlier ones stay there. With a cap of 100000 and full reads, 65536 bytes are
    // written and the second chunk is refused. Exactly maxBytes is accepted.
    if (written > maxBytes) return tooLarge(executableName, maxBytes);
    const char* p = buf;
    size_t left = static_cast<size_t>(n);
    // write may take only part of the buffer, so p and left track the remainder. An interrupted
    // call is repeated and not treated as an error.
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return WrapErr("failed to write binary", base::OsError("write", name, errno));
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
}

Status writeEntry(archive* a, archive_entry* entry, std::string_view executableName,
                  const Destination& dest, std::uint64_t maxBytes) {
  // Only the bytes of a regular file become the executable: a link, device
  // or directory of that name would install something else entirely.
  const char* hardlink = archive_entry_hardlink(entry);
  // A hard link in a tar can be reported with the type of a regular file, so the link name is
  // tested as well.
  if (archive_entry_filetype(entry) != AE_IFREG || (hardlink != nullptr && *hardlink != '\0')) {
    return Failf("archive entry {} is not a regular file", executableName);
  }
  // The caller keeps an open descriptor: its mode is not changed here, and it is neither synced
  // nor closed.
  if (dest.fd >= 0) return copyEntry(a, executableName, dest.fd, dest.name, maxBytes);

  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. kExclusive
  // fails when the file exists; the other mode empties it.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
              (dest.mode == CreateMode::kExclusive ? O_EXCL : O_TRUNC);
  // A new file is open to its owner alone while it is being filled; the wider mode is set once the
  // copy is complete.
  int fd = ::open(dest.name.c_str(), flags, 0700);
  if (fd < 0) {
    return WrapErr("failed to create target file", base::OsError("open", dest.name, errno));
  }
  // From here result holds the first error, and the later steps run only while there is none. A
  // failure leaves the file in place, possibly incomplete, for the caller to deal with.
  Status result = copyEntry(a, executableName, fd, dest.name, maxBytes);
  // The mode is set, not left to the umask or to a file that was there.
  if (result && ::fchmod(fd, 0755) != 0) {
    result = WrapErr("failed to write binary", base::OsError("chmod", dest.name, errno));
  }
  // Comes after fchmod, so the sync covers the new mode as well as the data.
  if (result && ::fsync(fd) != 0) {
    result = WrapErr("failed to write binary", base::OsError("sync", dest.name, errno));
  }
  // close stands first in the condition so that it runs even after a failure; its own error counts
  // only if nothing failed before.
  if (::close(fd) != 0 && result) {
    result = WrapErr("failed to write binary", base::OsError("close", dest.name, errno));
  }
  return result;
}

Status extractFromTarGz(std::string_view bytes, std::string_view executableName,
                        const Destination& dest, std::uint64_t maxBytes) {
  // libarchive also accepts uncompressed input, so without this test a plain tar would be read
  // under a tar.gz name. The casts are needed because char may be signed, and 0x8b would then
  // compare as negative.
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
      static_cast<unsigned char>(bytes[1]) != 0x8b) {
    return WrapErr("failed to create gzip reader", Error("invalid gzip header"));
  }
  Reader a(archive_read_new());
  if (!a || archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK) {
    return WrapErr("failed to create gzip reader", Error(archiveError(a.get())));
  }
  // Opening reads ahead into the stream: past a valid gzip header, a failure
  // here is a failure to read the entries.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return WrapErr("failed to read tar entry", Error(archiveError(a.get())));
  }
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // After ARCHIVE_WARN the entry can still be used, so only the more serious results stop the
    // search.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return WrapErr("failed to read tar entry", Error(archiveError(a.get())));
    }
    const char* name = archive_entry_pathname(entry);
    // The first entry with this base name decides, in whatever directory it lies. If writeEntry
    // refuses it, later entries are not tried.
    if (name != nullptr && baseName(name) == executableName) {
      return writeEntry(a.get(), entry, executableName, dest, maxBytes);
    }
  }
  return Failf("executable {} not found in archive", executableName);
}

Status extractFromZip(std::string_view bytes, std::string_view executableName,
                      const Destination& dest, std::uint64_t maxBytes) {
  Reader a(archive_read_new());
  // The seekable reader works from the central directory at the end of the zip, which it can reach
  // because the whole archive is in memory.
  if (!a || archive_read_support_format_zip_seekable(a.get()) != ARCHIVE_OK ||
      archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return WrapErr("failed to create zip reader", Error(archiveError(a.get())));
  }
  archive_entry* entry = nullptr;
  bool first = true;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      // The central directory is read with the first entry.
      return WrapErr(first ? "failed to create zip reader" : "failed to open file in zip",
                     Error(archiveError(a.get())));
    }
    first = false;
    const char* name = archive_entry_pathname(entry);
    if (name != nullptr && baseName(name) == executableName) {
      return writeEntry(a.get(), entry, executableName, dest, maxBytes);
    }
  }
  return Failf("executable {} not found in archive", executableName);
}

Status uncompress(std::string_view bytes, std::string_view archiveName,
                  std::string_view executableName, const Destination& dest,
                  std::uint64_t maxBytes) {
  // The suffix test is exact and respects case: "tool.tgz" or "tool.ZIP" is reported as
  // unsupported before any bytes are read.
  if (archiveName.ends_with(".tar.gz")) {
    return extractFromTarGz(bytes, executableName, dest, maxBytes);
  }
  if (archiveName.ends_with(".zip")) return extractFromZip(bytes, executableName, dest, maxBytes);
  return Failf("unsupported archive format: {}", archiveName);
}

}  // namespace

Status extractFromTarGz(std::string_view bytes, std::string_view executableName,
                        const std::string& targetPath, CreateMode mode, std::uint64_t maxBytes) {
  // fd keeps its default of -1, which sends writeEntry down the path branch. The Destination
  // argument also selects the internal overload of the same name.
  return extractFromTarGz(bytes, executableName, Destination{.name = targetPath, .mode = mode},
                          maxBytes);
}

Status extractFromZip(std::string_view bytes, std::string_view executableName,
                      const std::string& targetPath, CreateMode mode, std::uint64_t maxBytes) {
  return extractFromZip(bytes, executableName, Destination{.name = targetPath, .mode = mode},
                        maxBytes);
}

Status UncompressAndWriteBinary(std::string_view bytes, std::string_view archiveName,
                                std::string_view executableName, const std::string& targetPath,
                                CreateMode mode, std::uint64_t maxBytes) {
  return uncompress(bytes, archiveName, executableName,
                    Destination{.name = targetPath, .mode = mode}, maxBytes);
}

Status UncompressAndWriteBinaryTo(std::string_view bytes, std::string_view archiveName,
                                  std::string_view executableName, int fd, const std::string& name,
                                  std::uint64_t maxBytes) {
  // fd must be open for writing and not negative, since a negative value would make writeEntry
  // open name as a path. Here name serves only for error messages, and data goes in at the
  // descriptor's current offset.
  return uncompress(bytes, archiveName, executableName, Destination{.fd = fd, .name = name},
                    maxBytes);
}

}  // namespace velmora::upgrade
