// The URLs the doctor reads and writes: a small parser with the semantics the
// doctor relies on (the escaped path kept as written, user information held
// apart, the query detected, the fragment cut) and the texts built from it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::commands::doctor {

struct doctorURL {
  std::string scheme;    // lower-cased; "" when the text has none
  std::string userinfo;  // as written, without the "@"; never shown
  bool hasUserinfo = false;
  std::string host;         // host[:port] as written; "" when the text has no authority
  std::string path;         // escaped form: percent-encoding kept, other unsafe bytes encoded
  std::string rawQuery;     // without the "?"
  bool forceQuery = false;  // a "?" with nothing after it

  // host without its port (IPv6 brackets removed).
  std::string Hostname() const;
  // scheme "://" host
  std::string Origin() const { return scheme + "://" + host; }
  // The URL as text, user information included (only for requests).
  std::string String() const;
};

// Parses an absolute or relative URL reference. A fragment must already be
// cut. Errors read like "invalid URL escape \"%zz\"".
Result<doctorURL> parseDoctorURL(std::string_view text);

// The path decoded (for the segments the Gemini branch reads).
Result<std::string> unescapePathSegment(std::string_view segment);

// The path re-encoded from its decoded form.
std::string escapePath(std::string_view decoded);

// The display form of the input: without user information; a non-empty
// query replaced by "?<query-redacted>".
std::string doctorURLForDisplay(const doctorURL* u);

// The escaped path with trailing "/" removed; "/" when nothing is left.
std::string trimmedPath(const doctorURL& u);

}  // namespace velmora::commands::doctor
