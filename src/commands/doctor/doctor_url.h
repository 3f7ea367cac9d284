// The URLs the doctor reads and writes: net::URL with the path held in its
// escaped form (percent escapes kept, other unsafe bytes encoded), which every
// doctor rule and output works on, and the texts built from it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/url.h"

namespace velmora::commands::doctor {

using doctorURL = net::URL;

// Parses an absolute URL or a relative reference (a fragment must already be
// cut). Errors are the parser's reason alone, like "invalid URL escape \"%zz\"".
Result<doctorURL> parseDoctorURL(std::string_view text);

// scheme "://" host, the port included as written.
std::string doctorOrigin(const doctorURL& u);

// The display form of the input: without user information; a non-empty
// query replaced by "?<query-redacted>".
std::string doctorURLForDisplay(const doctorURL* u);

// The escaped path with trailing "/" removed; "/" when nothing is left.
std::string trimmedPath(const doctorURL& u);

}  // namespace velmora::commands::doctor
