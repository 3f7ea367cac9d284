#include "commands/memory/memory_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/nesting.h"
#include "base/os_error.h"
#include "base/session.h"
#include "base/terminal.h"
#include "base/text.h"
#include "net/connection.h"
#include "net/rpc_client.h"

namespace velmora::commands::memory {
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
    std::string path = mimeTypesFilePath();
    if (!path.empty()) {
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) {
        auto words = base::Fields(line);
        if (words.empty() || words[0].starts_with('#')) continue;
        for (size_t i = 1; i < words.size(); ++i) {
          if (words[i].starts_with('#')) break;
          t->Add("." + words[i], words[0]);
        }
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

// ---- numbers -----------------------------------------------------------------

// Shortest round-trip digits, exponent form when the exponent is below -4 or
// at least 6.
std::string FormatMetadataNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void WriteCompactJSON(const google::protobuf::Value& v, std::string& out);

void WriteCompactJSON(const google::protobuf::Struct& s, std::string& out) {
  std::map<std::string, const google::protobuf::Value*> sorted;
  for (const auto& [k, val] : s.fields()) sorted[k] = &val;
  out += '{';
  bool first = true;
  for (const auto& [k, val] : sorted) {
    if (!first) out += ',';
    first = false;
    out += nlohmann::json(k).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ':';
    WriteCompactJSON(*val, out);
  }
  out += '}';
}

void WriteCompactJSON(const google::protobuf::Value& v, std::string& out) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kNullValue:
      out += "null";
      break;
    case google::protobuf::Value::kNumberValue:
      out += base::FormatJSONNumber(v.number_value());
      break;
    case google::protobuf::Value::kStringValue:
      out += nlohmann::json(v.string_value())
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      break;
    case google::protobuf::Value::kBoolValue:
      out += v.bool_value() ? "true" : "false";
      break;
    case google::protobuf::Value::kStructValue:
      WriteCompactJSON(v.struct_value(), out);
      break;
    case google::protobuf::Value::kListValue: {
      out += '[';
      bool first = true;
      for (const auto& item : v.list_value().values()) {
        if (!first) out += ',';
        first = false;
        WriteCompactJSON(item, out);
      }
      out += ']';
      break;
    }
    default:
      out += "null";
  }
}

// ---- metadata ----------------------------------------------------------------

// Parses text as a JSON object into out; a JSON null adds nothing.
Status MergeJSONObject(const std::string& text, std::map<std::string, google::protobuf::Value>& out,
                       bool allowNull) {
  VELMORA_TRY(base::CheckJSONNesting(text));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  if (j.is_null() && allowNull) return Ok();
  if (!j.is_object()) return Fail("JSON value is not an object");
  for (const auto& [k, item] : j.items()) {
    auto v = JSONToValue(item);
    if (!v) return std::unexpected(v.error());
    out[k] = std::move(*v);
  }
  return Ok();
}

}  // namespace

namespace {
Result<google::protobuf::Value> jsonToValue(const nlohmann::json& j, int depth);
}  // namespace

Result<google::protobuf::Value> JSONToValue(const nlohmann::json& j) { return jsonToValue(j, 0); }

namespace {

Result<google::protobuf::Value> jsonToValue(const nlohmann::json& j, int depth) {
  if (depth > base::kMaxJSONDepth)
    return Failf("JSON nesting exceeds {} levels", base::kMaxJSONDepth);
  google::protobuf::Value v;
  if (j.is_null()) {
    v.set_null_value(google::protobuf::NULL_VALUE);
  } else if (j.is_boolean()) {
    v.set_bool_value(j.get<bool>());
  } else if (j.is_number()) {
    v.set_number_value(j.get<double>());
  } else if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (!base::ValidUTF8(s)) return Failf("invalid UTF-8 in string: {}", base::Quote(s));
    v.set_string_value(s);
  } else if (j.is_array()) {
    auto* list = v.mutable_list_value();
    for (const auto& item : j) {
      auto iv = jsonToValue(item, depth + 1);
      if (!iv) return std::unexpected(iv.error());
      *list->add_values() = std::move(*iv);
    }
  } else if (j.is_object()) {
    auto* fields = v.mutable_struct_value()->mutable_fields();
    for (const auto& [key, item] : j.items()) {
      if (!base::ValidUTF8(key)) return Failf("invalid UTF-8 in field name: {}", base::Quote(key));
      auto iv = jsonToValue(item, depth + 1);
      if (!iv) return std::unexpected(iv.error());
      (*fields)[key] = std::move(*iv);
    }
  }
  return v;
}

}  // namespace

Result<std::unique_ptr<api::MemoryServiceClient>> createMemoryClient() {
  return createMemoryClientWithTimeout(net::kDefaultRequestTimeout);
}

Result<std::unique_ptr<api::MemoryServiceClient>> createMemoryClientWithTimeout(
    std::chrono::nanoseconds timeout) {
  const net::ConnectionResult& conn =
      net::createHTTPClientWithTimeout(Resolved().serverAddress, timeout);
  return api::NewMemoryServiceClient(net::NewGRPCClient(conn));
}

Result<PairedBool> resolvePairedBoolFlag(cli::Command& cmd, std::string_view includeName,
                                         std::string_view excludeName, bool includeValue,
                                         bool defaultValue) {
  const bool includeGiven = cmd.Changed(includeName);
  const bool excludeGiven = cmd.Changed(excludeName);
  if (includeGiven && excludeGiven) {
    return Failf("cannot use --{} and --{} together", includeName, excludeName);
  }
  if (includeGiven) return PairedBool{includeValue, true};
  if (!excludeGiven) return PairedBool{defaultValue, false};
  const cli::Flag* exclude = cmd.LookupFlag(excludeName);
  if (exclude != nullptr && exclude->value && exclude->value->String() == "false") {
    return PairedBool{defaultValue, false};
  }
  return PairedBool{false, true};
}

Result<std::string> readContent(const std::string& filePath, const std::string& inlineText,
                                int64_t limit) {
  if (!filePath.empty()) {
    int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return WrapErr("error opening file", Error("open " + filePath + ": " + SysErr(errno)));
    }
    auto closeFile = [&] {
      if (::close(fd) != 0) {
        std::cerr << fmt::format("Warning: failed to close file: close {}: {}\n", filePath,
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
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error e("read " + filePath + ": " + SysErr(errno));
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
  std::istream& in = base::stdinReader != nullptr ? *base::stdinReader : std::cin;
  std::string data;
  char buf[1 << 16];
  const auto cap = static_cast<size_t>(limit) + 1;
  while (data.size() < cap && in) {
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, cap - data.size())));
    data.append(buf, static_cast<size_t>(in.gcount()));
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

Status parseMetadataArgs(const std::vector<std::string>& values,
                         std::map<std::string, google::protobuf::Value>& out) {
  for (const std::string& v : values) {
    if (v.starts_with('@')) {
      const std::string file = v.substr(1);
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        return WrapErr(fmt::format("error reading metadata file {}", file),
                       Error("open " + file + ": " + SysErr(errno)));
      }
      std::stringstream ss;
      ss << in.rdbuf();
      if (in.bad()) {
        return WrapErr(fmt::format("error reading metadata file {}", file),
                       Error("read " + file + ": " + SysErr(errno)));
      }
      auto st = MergeJSONObject(ss.str(), out, true);
      if (!st) return WrapErr(fmt::format("error parsing JSON from {}", file), st.error());
    } else if (v.starts_with('{') && v.ends_with('}')) {
      auto st = MergeJSONObject(v, out, false);
      if (!st) return WrapErr("error parsing inline JSON metadata", st.error());
    } else {
      size_t eq = v.find('=');
      if (eq == std::string::npos) {
        return Failf(
            "invalid metadata format: {} (supported formats: key=value, @file.json, or "
            "{{\"key\":\"value\"}})",
            v);
      }
      google::protobuf::Value text;
      text.set_string_value(v.substr(eq + 1));
      out[v.substr(0, eq)] = std::move(text);
    }
  }
  return Ok();
}

std::string structValueToString(const google::protobuf::Value* value) {
  if (value == nullptr) return "";
  switch (value->kind_case()) {
    case google::protobuf::Value::kNullValue:
      return "null";
    case google::protobuf::Value::kNumberValue:
      return FormatMetadataNumber(value->number_value());
    case google::protobuf::Value::kStringValue:
      return value->string_value();
    case google::protobuf::Value::kBoolValue:
      return value->bool_value() ? "true" : "false";
    case google::protobuf::Value::kStructValue:
    case google::protobuf::Value::kListValue: {
      std::string out;
      WriteCompactJSON(*value, out);
      return out;
    }
    default:
      return "";
  }
}

}  // namespace velmora::commands::memory
