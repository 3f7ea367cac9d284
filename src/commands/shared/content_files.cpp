#include "commands/shared/content_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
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

struct MediaTypes {
  std::map<std::string, std::string> exact;  // ".ext" -> type
  std::map<std::string, std::string> lower;  // ".ext" lower-cased -> type

  void Add(const std::string& ext, const std::string& type) {
    exact[ext] = type;
    lower[base::ToLower(ext)] = type;
  }
};

const MediaTypes& Registry() {
  static MediaTypes* types = [] {
    auto* t = new MediaTypes;
    for (const auto& [type, exts] : kBuiltinTypes) {
      for (const auto& ext : base::Fields(exts)) t->Add(ext, type);
    }
    // Read with the rights of the user the program acts for, as every file
    // read for the user is; a file that cannot be read adds nothing.
    const std::string path = mimeTypesFilePath();
    const auto content = path.empty() ? std::string() : state::ReadUserFile(path).value_or("");
    for (const auto& line : base::Split(content, "\n")) {
      auto words = base::Fields(line);
      if (words.empty() || words[0].starts_with('#')) continue;
      for (size_t i = 1; i < words.size(); ++i) {
        if (words[i].starts_with('#')) break;
        t->Add("." + words[i], words[0]);
      }
    }
    return t;
  }();
  return *types;
}

// "text/plain; charset=utf-8" -> "text/plain"; a type that does not read as
// type/subtype is returned unchanged.
std::string WithoutParameters(const std::string& type) {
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
  std::string data;
  char buf[1 << 16];
  const auto cap = static_cast<size_t>(limit) + 1;
  while (data.size() < cap && in) {
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, cap - data.size())));
    data.append(buf, static_cast<size_t>(in.gcount()));
  }
  // A signal while standard input is read ends the read, not as empty input.
  if (base::Interrupted()) return Fail(base::InterruptedError("error reading from stdin"));
  if (const int err = base::StreamErrno(in); err != 0) {
    return WrapErr("error reading from stdin", Error(base::ErrnoText(err)));
  }
  if (in.bad()) return WrapErr("error reading from stdin", Error("read error"));
  if (static_cast<int64_t>(data.size()) > limit) {
    return Failf("input size exceeds maximum allowed size of {} bytes", limit);
  }
  if (data.empty()) return Fail("no content provided via stdin");
  return data;
}

std::string mimeTypesFilePath() {
  if (const char* env = std::getenv("VELMORA_MIME_TYPES_FILE"); env != nullptr) return env;
  return "/etc/mime.types";
}

std::string inferContentTypeFromFileName(std::string_view name) {
  std::string ext;
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') {
      ext = std::string(name.substr(i - 1));
      break;
    }
  }
  if (ext.empty()) return "application/octet-stream";
  const MediaTypes& types = Registry();
  if (auto it = types.exact.find(ext); it != types.exact.end()) {
    return WithoutParameters(it->second);
  }
  if (auto it = types.lower.find(base::ToLower(ext)); it != types.lower.end()) {
    return WithoutParameters(it->second);
  }
  return "application/octet-stream";
}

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
