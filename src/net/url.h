// A URL reader for server addresses and provider endpoints: the absolute
// "scheme://authority/path" form, or any URL reference, with the checks and
// error texts of the usual URL grammar (control characters, host characters,
// ports, percent escapes).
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
  // The path with its percent escapes kept and every other byte a path may
  // not hold escaped ("/a b" gives "/a%20b").
  std::string EscapedPath() const;
  // The URL written back out.
  std::string String() const;
};

// How a text without a scheme is read.
enum class URLForm {
  kAbsolute,   // all of it is the path (server addresses always have a scheme)
  kReference,  // a relative reference: "//authority", path and query, checked
};

// The text with the password of a "scheme://user:password@host" authority
// shown as "xxxxx"; anything else is returned unchanged. Works on text that
// does not parse, so every message that echoes an address can use it.
std::string RedactURL(std::string_view text);

// Parses text as a URL. Errors read like
// `parse "https://a b": invalid character " " in host name`; the error's
// cause is the reason alone (`invalid character " " in host name`).
Result<URL> ParseURL(std::string_view text, URLForm form = URLForm::kAbsolute);

// The percent-decoded form of a path or one of its segments; a bad escape
// fails with `invalid URL escape "%zz"`.
Result<std::string> UnescapePath(std::string_view escaped);
// The decoded path escaped again: bytes a path may hold kept, every other
// byte (a "%" too) percent-encoded.
std::string EscapePath(std::string_view decoded);

}  // namespace velmora::net
