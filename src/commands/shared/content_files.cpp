/*
 * Brings a command's content into memory under a byte limit, and derives a media type or a cleaned
 * name from a file name. readContent tries its sources in a fixed order and, once a file is open,
 * closes the descriptor by hand on each way out. A MediaTypes starts from the table below;
 * LoadMediaTypes lays the host's registrations over it, so these win, and hands the result out as
 * const for lookups to share. A host table that cannot be read leaves the built-in one in force.
 */
#include "commands/shared/content_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/os_error.h"
#include "base/std_streams.h"
#include "base/text.h"
#include "state/user_file.h"

namespace velmora::commands::shared {
namespace {

std::string SysErr(int err) { return base::ErrnoText(err); }

// ---- media types -------------------------------------------------------------

constexpr std::pair<const char*, const char*> kBuiltinTypes[] = {
    {"application/gzip", ".gz"},
    {"application/json", ".json"},
    {"application/msword", ".doc"},
    {"application/octet-stream", ".bin .com .exe"},
    {"application/pdf", ".pdf"},
    {"application/postscript", ".ai .eps .ps"},
    {"application/rdf+xml", ".rdf"},
    {"application/rtf", ".rtf"},
    {"application/vnd.android.package-archive", ".apk"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.ms-powerpoint", ".ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/wasm", ".wasm"},
    {"application/xhtml+xml", ".xht .xhtml"},
    {"application/zip", ".zip"},
    {"audio/flac", ".flac"},
    {"audio/mp4", ".m4a"},
    {"audio/mpeg", ".mp3"},
    {"audio/ogg", ".oga .ogg .opus"},
    {"audio/wav", ".wav"},
    {"audio/webm", ".webm"},
    {"image/apng", ".apng"},
    {"image/avif", ".avif"},
    {"image/bmp", ".bmp"},
    {"image/gif", ".gif"},
    {"image/jpeg", ".jfif .jpeg .jpg .pjp .pjpeg"},
    {"image/png", ".png"},
    {"image/svg+xml", ".svg"},
    {"image/tiff", ".tif .tiff"},
    {"image/vnd.microsoft.icon", ".ico"},
    {"image/webp", ".webp"},
    {"image/x-xbitmap", ".xbm"},
    {"message/rfc822", ".eml"},
    {"text/calendar", ".ics"},
    {"text/css", ".css"},
    {"text/csv", ".csv"},
    {"text/html", ".ehtml .htm .html .shtml"},
    {"text/javascript", ".js .mjs"},
    {"text/plain", ".text .txt"},
    {"text/vtt", ".vtt"},
    {"text/xml", ".xbl .xml .xsl"},
    {"video/mp4", ".mp4"},
    {"video/ogg", ".ogv"},
};

// "text/plain; charset=utf-8" -> "text/plain"; a type that does not read as
// type/subtype is returned unchanged.
std::string WithoutParameters(const std::string& type) {
  // Cut at the first ";" and then trimmed, so "Text/HTML ; charset=x" gives "text/html". When
  // either side of the slash is empty, as in "text/", the input comes back whole, with its case
  // and parameters.
  std::string_view base = type;
  if (size_t semi = base.find(';'); semi != std::string_view::npos) base = base.substr(0, semi);
  base = base::TrimSpace(base);
  size_t slash = base.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == base.size()) return type;
  return base::ToLower(base);
}

}  // namespace

Result<std::string> readContent(std::istream& in, std::ostream& err, const std::string& filePath,
                                const std::string& inlineText, int64_t limit) {
  if (!filePath.empty()) {
    int fd = state::OpenUserFile(filePath, O_RDONLY);
    if (fd < 0) {
      return WrapErr("error opening file",
                     Error(state::UserFileErrorText("open", filePath, errno)));
    }
    // Has to run once on each return after the open, or the descriptor leaks. It may change errno,
    // so the error paths below build their Error before they call it.
    auto closeFile = [&] {
      if (::close(fd) != 0) {
        err << fmt::format("Warning: failed to close file: close {}: {}\n", filePath,
                           SysErr(errno));
      }
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      Error e("stat " + filePath + ": " + SysErr(errno));
      closeFile();
      return WrapErr("error checking file size", e);
    }
    // Refuses a file known to be too large before reading any of it; a size equal to limit passes.
    // This also bounds the reserve below.
    if (st.st_size > limit) {
      closeFile();
      return Failf("file size exceeds maximum allowed size of {} bytes", limit);
    }
    // Read to the end of the file: pipes and /proc files report a size of 0,
    // and a file may grow while it is read; the limit holds either way.
    std::string data;
    if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = state::ReadUserFD(fd, buf, sizeof buf);
      if (n < 0) {
        Error e(state::UserFileErrorText("read", filePath, errno));
        closeFile();
        return WrapErr("error reading file", e);
      }
      if (n == 0) break;
      // Tested before the append, so data never grows past limit: with a limit of 10 and 8 bytes
      // held, a read of 2 fits and a read of 3 fails.
      if (static_cast<int64_t>(data.size()) + n > limit) {
        closeFile();
        return Failf("file size exceeds maximum allowed size of {} bytes", limit);
      }
      data.append(buf, static_cast<size_t>(n));
    }
    closeFile();
    return data;
  }
  if (!inlineText.empty()) {
    if (static_cast<int64_t>(inlineText.size()) > limit) {
      return Failf("content size exceeds maximum allowed size of {} bytes", limit);
    }
    return inlineText;
  }
  // One byte beyond the limit tells input that is too large.
  auto data = base::ReadToEnd(in, static_cast<size_t>(limit) + 1, "error reading from stdin");
  if (!data) return std::unexpected(data.error());
  if (static_cast<int64_t>(data->size()) > limit) {
    return Failf("input size exceeds maximum allowed size of {} bytes", limit);
  }
  // Empty standard input is an error, whereas an empty file succeeds above with an empty string.
  if (data->empty()) return Fail("no content provided via stdin");
  return data;
}

MediaTypes::MediaTypes() {
  // A row keeps its extensions in one blank-separated string, so ".tif .tiff" becomes two entries.
  // They already carry the dot that AddRegistrations has to put in front.
  for (const auto& [type, exts] : kBuiltinTypes) {
    for (const auto& ext : base::Fields(exts)) add(ext, type);
  }
}

// The line "text/x-a foo bar # old" maps ".foo" and ".bar" to text/x-a, and a type without
// extensions adds nothing. Because add overwrites, a later line wins over an earlier one and over
// the built-in table.
void MediaTypes::AddRegistrations(std::string_view text) {
  for (const auto& line : base::Split(text, "\n")) {
    auto words = base::Fields(line);
    if (words.empty() || words[0].starts_with('#')) continue;
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i].starts_with('#')) break;
      add("." + words[i], words[0]);
    }
  }
}

// The two maps are filled together. Adding ".C" and then ".c" leaves two entries in exact_ but one
// in lower_, where the type added last wins.
void MediaTypes::add(const std::string& ext, const std::string& type) {
  exact_[ext] = type;
  lower_[base::ToLower(ext)] = type;
}

std::string MediaTypes::ForFileName(std::string_view name) const {
  std::string ext;
  // Scans back from the end to the last dot, so "a.tar.gz" gives ".gz". A slash stops the scan,
  // which keeps the dot of a directory out: "conf.d/README" has no extension.
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') {
      ext = std::string(name.substr(i - 1));
      break;
    }
  }
  if (ext.empty()) return "application/octet-stream";
  // Types are stored as registered, parameters included, and stripped on the way out.
  if (auto it = exact_.find(ext); it != exact_.end()) return WithoutParameters(it->second);
  // Reached when the exact case is unknown: ".JPG" is not in the built-in table but matches ".jpg"
  // here.
  if (auto it = lower_.find(base::ToLower(ext)); it != lower_.end()) {
    return WithoutParameters(it->second);
  }
  return "application/octet-stream";
}

std::shared_ptr<const MediaTypes> LoadMediaTypes(
    const std::string& path, const std::function<void(std::string_view)>& warn) {
  auto types = std::make_shared<MediaTypes>();
  if (path.empty()) return types;
  // Read with the rights of the user the program acts for, as every file
  // read for the user is; a file that cannot be read adds nothing.
  auto content = state::ReadUserFile(path, {}, mediaTypesMaxBytes);
  // A failed read stays quiet unless the file is over the size cap. warn may be empty, and calling
  // an empty std::function would throw, hence the test.
  if (content) {
    types->AddRegistrations(*content);
  } else if (content.error().Is(state::ErrUserFileTooLarge) && warn) {
    warn(content.error().message());
  }
  return types;
}

std::string inferContentTypeFromFileName(std::string_view name, const MediaTypes& types) {
  return types.ForFileName(name);
}

// Trimming comes first, so outer blanks vanish while inner ones become "_": " a b.txt " gives
// "a_b.txt". Each replaced character is one byte for one byte, so other bytes, UTF-8 sequences
// among them, pass through.
std::string sanitizeFilename(std::string_view name) {
  std::string out(base::TrimSpace(name));
  for (char& c : out) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
      case '%':
      case '&':
      case ' ':
        c = '_';
        break;
      default:
        break;
    }
  }
  if (out.empty()) return "memory";
  return out;
}

}  // namespace velmora::commands::shared
