#include "commands/doctor/doctor_url.h"

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::commands::doctor {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Bytes a path keeps as they are (RFC 3986 pchar plus "/").
bool pathSafe(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

Status checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return Failf("invalid URL escape {}", base::Quote(bad));
    }
  }
  return Ok();
}

// Keeps valid escapes, encodes every other byte a path may not hold.
std::string escapeRawPath(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%' || pathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool validHostByte(unsigned char c) {
  if (std::isalnum(c) || c >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

Status checkHost(std::string_view host) {
  std::string_view rest = host;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    rest = rest.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) {
      return Failf("invalid port {} after host", base::Quote(rest));
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    rest = rest.substr(colon);
  } else {
    rest = {};
  }
  if (rest.starts_with(':')) {
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return Failf("invalid port {} after host", base::Quote(rest));
    }
  }
  for (unsigned char c : host) {
    if (!validHostByte(c)) {
      return Failf("invalid character {} in host name", base::Quote(std::string(1, char(c))));
    }
  }
  return Ok();
}

}  // namespace

std::string doctorURL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.size() - 1 : close - 1));
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string doctorURL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!host.empty() || hasUserinfo) {
    out += "//";
    if (hasUserinfo) out += userinfo + "@";
    out += host;
  }
  if (!path.empty() && !path.starts_with('/') && !host.empty()) out += "/";
  out += path;
  if (!rawQuery.empty() || forceQuery) out += "?" + rawQuery;
  return out;
}

Result<doctorURL> parseDoctorURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
  }
  doctorURL u;
  std::string_view rest = text;
  // scheme
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.scheme = base::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (u.scheme.empty()) {
    // A relative reference: its first segment must not look like a scheme.
    size_t slash = rest.find('/');
    std::string_view first = rest.substr(0, slash);
    if (!rest.starts_with("//") && first.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUserinfo = true;
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    VELMORA_TRY(checkHost(authority));
    u.host = std::string(authority);
  }
  VELMORA_TRY(checkEscapes(rest));
  u.path = escapeRawPath(rest);
  return u;
}

Result<std::string> unescapePathSegment(std::string_view s) {
  VELMORA_TRY(checkEscapes(s));
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string escapePath(std::string_view decoded) {
  std::string out;
  for (unsigned char c : decoded) {
    if (pathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string doctorURLForDisplay(const doctorURL* u) {
  if (u == nullptr) return "";
  doctorURL copy = *u;
  copy.hasUserinfo = false;
  copy.userinfo.clear();
  if (!copy.rawQuery.empty()) {
    copy.rawQuery.clear();
    copy.forceQuery = false;
    return copy.String() + "?<query-redacted>";
  }
  return copy.String();
}

std::string trimmedPath(const doctorURL& u) {
  std::string p = u.path;
  while (p.ends_with('/')) p.pop_back();
  return p.empty() ? "/" : p;
}

}  // namespace velmora::commands::doctor
