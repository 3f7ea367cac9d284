// Checks that text written to a stream reached it.
#pragma once

#include <cerrno>
#include <ostream>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/os_error.h"

namespace velmora::commands::principal {

// Flushes out; a failed write gives the system's reason.
inline Status flushed(std::ostream& out) {
  errno = 0;
  out.flush();
  if (out) return Ok();
  const int err = errno;
  return Fail(err != 0 ? base::ErrnoText(err) : "write error");
}

// As flushed, the failure worded "<context>: <reason>".
inline Status written(std::ostream& out, std::string context) {
  auto st = flushed(out);
  if (!st) return WrapErr(std::move(context), st.error());
  return Ok();
}

}  // namespace velmora::commands::principal
