/*
 * Splits URL text into parts, checks them and joins them again, and converts path text to and from
 * percent escapes. ParseURL hands the text to parse, which cuts off the fragment, scheme, query
 * and authority in that order and takes what is left as the path. The parts are stored still
 * escaped, so String can write them back without encoding anything. Hostname and Port split the
 * stored host anew on each call. The character tables at the top serve both the checks and the
 * escaping.
 */
#include "net/url.h"

#include <algorithm>

#include "base/text.h"

namespace velmora::net {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a digit that isHex has accepted; any other character falls through to the last line and
// gives a meaningless number.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The unreserved characters besides letters and digits, the sub-delimiters
// and ":", which host names and paths both hold as they are.
bool unreservedOrSubDelim(unsigned char c) {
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
      return true;
    default:
      return false;
  }
}

// A byte that may stand unescaped in a host name.
bool hostByteAllowed(unsigned char c) {
  // Bytes from 0x80 up pass, so a host name may hold raw UTF-8, whereas in a path pathByteAllowed
  // makes the same bytes be escaped.
  if (c >= 0x80 || isAlnum(static_cast<char>(c)) || unreservedOrSubDelim(c)) return true;
  switch (c) {
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// Bytes a path holds as they are (the unreserved and sub-delimiter
// characters, ":", "@" and "/").
bool pathByteAllowed(unsigned char c) {
  return isAlnum(static_cast<char>(c)) || unreservedOrSubDelim(c) || c == '@' || c == '/';
}

// Takes an unsigned char because a negative value would index outside kHex. A space (0x20) becomes
// "%20".
void appendEscaped(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes, since all_of is true for an empty range. Only digits are checked, not the
  // size of the number.
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the percent escapes of s; in a host, also the characters.
Status checkEscapes(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two hex digits after the "%". In "%4" the size is 2, so i + 2 reaches it
      // and the text is refused before s[2] is read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Failf("invalid URL escape {}", base::Quote(bad));
      }
      // In a host only %25 (the zone separator) and escapes of non-ASCII bytes are allowed.
      if (host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Failf("invalid URL escape {}", base::Quote(s.substr(i, 3)));
      }
      i += 2;
      continue;
    }
    if (host && !hostByteAllowed(static_cast<unsigned char>(c))) {
      return Failf("invalid character {} in host name", base::Quote(s.substr(i, 1)));
    }
  }
  return Ok();
}

Status checkHost(std::string_view host) {
  if (host.starts_with('[')) {
    // The colons inside the brackets belong to the address, so only what follows the last "]" is
    // taken as the port: "[::1]:80" leaves ":80".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Failf("invalid port {} after host", base::Quote(colonPort));
    }
    return checkEscapes(host.substr(0, close + 1), true);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Failf("invalid port {} after host", base::Quote(colonPort));
    }
  }
  return checkEscapes(host, true);
}

// Lets "%" through without looking at what follows it; parse runs checkEscapes on the same text
// afterwards for that.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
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
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Splits host[:port] into host and port, brackets removed.
void splitHostPort(std::string_view hostPort, std::string* host, std::string* port) {
  std::string_view h = hostPort;
  std::string_view p;
  size_t colon = h.rfind(':');
  // A colon counts as the port separator only if nothing but digits follows. For "[::1]" the last
  // colon is followed by "1]", so the address stays whole and the port is empty; "[::1]:80" gives
  // "::1" and "80".
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (host) *host = std::string(h);
  if (port) *port = std::string(p);
}

Result<URL> parse(std::string_view raw, URLForm form) {
  for (char c : raw) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, so that a "?", "/" or ":" after the "#" is not taken for a separator
  // of the parts before it.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme.
  size_t i = 0;
  // Scans for a scheme: a letter, then letters, digits, "+", "-" or ".", up to a ":". Any other
  // character, or a first one that is not a letter, ends the scan with the scheme empty and rest
  // untouched.
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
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
  if (u.scheme.empty() && form == URLForm::kAbsolute) {
    // Server addresses always carry a scheme by now; the rest is a path.
    u.path = std::string(rest);
    // Returns before the query is split off, so a "?" stays in the path; the fragment has already
    // been removed.
    return u;
  }
  // A single "?" at the very end is an empty query, remembered in forceQuery so that String writes
  // it back. "/a?b?" has two, so it is split at the first and the query is "b?".
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (u.scheme.empty() && !rest.starts_with("//")) {
    // A relative reference whose first segment looked like a scheme would
    // change meaning when resolved.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // The authority ends at the first "/", which stays in rest as the start of the path. With no
    // slash, substr(0, npos) takes everything and the path is empty.
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" separates userinfo from host, so userinfo may itself contain one: "a@b@h" gives
    // "a@b" and "h".
    size_t at = authority.rfind('@');
    std::string_view host = authority;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
      VELMORA_TRY(checkEscapes(userinfo, false));
      u.userinfo = std::string(userinfo);
      u.hasUserinfo = true;
      host = authority.substr(at + 1);
    }
    VELMORA_TRY(checkHost(host));
    u.host = std::string(host);
  }
  VELMORA_TRY(checkEscapes(rest, false));
  u.path = std::string(rest);
  VELMORA_TRY(checkEscapes(u.fragment, false));
  return u;
}

}  // namespace

std::string URL::Hostname() const {
  std::string h;
  splitHostPort(host, &h, nullptr);
  return h;
}

std::string URL::Port() const {
  std::string p;
  splitHostPort(host, nullptr, &p);
  return p;
}

std::string URL::EscapedPath() const {
  std::string out;
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    // The stored path may already hold escapes, so "%" is kept: "/a b%20c" becomes "/a%20b%20c".
    // EscapePath, which takes decoded text, escapes it instead.
    if (b == '%' || pathByteAllowed(b)) {
      out.push_back(c);
    } else {
      appendEscaped(out, b);
    }
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty() || hasUserinfo) {
    out += "//";
    if (hasUserinfo) out += userinfo + "@";
    out += host;
  }
  // Keeps a path without a leading slash from running into the host: "h" and "a" give "h/a".
  if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
  out += path;
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

// Works on plain text rather than a URL, because ParseURL needs it when parsing has failed. Text
// without "://", an "@" in the authority or a ":" before that "@" is returned unchanged.
std::string RedactURL(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  size_t start = sep + 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

Result<std::string> UnescapePath(std::string_view escaped) {
  // Must come before the loop, which reads two digits after each "%" without checking the bounds
  // or the characters.
  VELMORA_TRY(checkEscapes(escaped, false));
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      // "%2F" gives 2 * 16 + 15 = 47, a "/". Once decoded it looks like any other slash, so
      // EscapePath does not turn it back into "%2F".
      out.push_back(static_cast<char>(unhex(escaped[i + 1]) * 16 + unhex(escaped[i + 2])));
      i += 2;
    } else {
      out.push_back(escaped[i]);
    }
  }
  return out;
}

std::string EscapePath(std::string_view decoded) {
  std::string out;
  for (char c : decoded) {
    auto b = static_cast<unsigned char>(c);
    // "%" is not an allowed path byte, so it becomes "%25" and the result unescapes to the input;
    // "/" is kept, so whole paths can be passed.
    if (pathByteAllowed(b)) {
      out.push_back(c);
    } else {
      appendEscaped(out, b);
    }
  }
  return out;
}

Result<URL> ParseURL(std::string_view text, URLForm form) {
  auto u = parse(text, form);
  if (!u) {
    // Keeps the parse error as the cause, so callers can still reach it beneath the added text.
    return Fail(Error::WithCause(
        fmt::format("parse {}: {}", base::Quote(RedactURL(text)), u.error().message()), u.error()));
  }
  return u;
}

}  // namespace velmora::net
