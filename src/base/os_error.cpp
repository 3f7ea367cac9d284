#include "base/os_error.h"

#include <cstring>

#include <fmt/format.h>

namespace velmora::base {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

std::string OsErrorText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(err));
}

Error OsError(std::string_view op, std::string_view path, int err) {
  return Error(OsErrorText(op, path, err));
}

}  // namespace velmora::base
