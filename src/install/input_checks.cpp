#include "install/input_checks.h"

#include <fmt/format.h>

#include "base/text.h"
#include "host/env_file.h"

namespace velmora::install {

namespace {

bool isControlRune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

}  // namespace

std::string EnvFileRefusal(std::string_view value) {
  auto fault = host::EnvValueFault(value);
  if (!fault) return "";
  return fmt::format("holds {}, which the .env file cannot carry", *fault);
}

Status CheckEnvFileValue(std::string_view source, std::string_view value) {
  std::string refusal = EnvFileRefusal(value);
  if (refusal.empty()) return Ok();
  return Failf("invalid {}: the value {}", source, refusal);
}

Status CheckImageReference(std::string_view flag, std::string_view image) {
  for (std::string_view rest = image; !rest.empty();) {
    int width = 1;
    char32_t r = base::DecodeRune(rest, width);
    // A byte that is not UTF-8 decodes as U+FFFD of width 1: neither space nor control.
    if (base::IsSpaceRune(r) || isControlRune(r)) {
      return Failf(
          "invalid {} {}: an image reference cannot hold white space or control characters", flag,
          base::Quote(image));
    }
    rest.remove_prefix(static_cast<size_t>(width));
  }
  return CheckEnvFileValue(flag, image);
}

}  // namespace velmora::install
