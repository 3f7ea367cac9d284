// A URL reader for server addresses: the absolute "scheme://authority/path"
// form with the checks and error texts of the usual URL grammar (control
// characters, host characters, ports, percent escapes).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::net {

struct URL {
  std::string scheme;    // as written, e.g. "https"
  std::string userinfo;  // raw, without the "@"
  bool hasUserinfo = false;
  std::string host;      // host[:port] as written, IPv6 literals in brackets
  std::string path;      // raw (escaped) path, "" or beginning with "/"
  std::string rawQuery;  // without the "?"
  bool forceQuery = false;
  std::string fragment;  // raw, without the "#"

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port after the host, or "".
  std::string Port() const;
  // The URL written back out.
  std::string String() const;
};

// The text with the password of a "scheme://user:password@host" authority
// shown as "xxxxx"; anything else is returned unchanged. Works on text that
// does not parse, so every message that echoes an address can use it.
std::string RedactURL(std::string_view text);

// Parses text as a URL. Errors read like
// `parse "https://a b": invalid character " " in host name`.
Result<URL> ParseURL(std::string_view text);

}  // namespace velmora::net
