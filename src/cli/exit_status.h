// A command that ends the process with its own exit status returns this
// error: the root prints nothing for it and exits with the code.
#pragma once

#include <memory>

#include "base/error.h"

namespace velmora::cli {

struct ExitStatus : ErrorDetail {
  explicit ExitStatus(int c) : code(c) {}
  int code;
};

// The error that carries `code` (non-zero) out of a command's handler.
inline Error ExitWith(int code) {
  Error e("exit status " + std::to_string(code));
  e.set_detail(std::make_shared<ExitStatus>(code));
  return e;
}

}  // namespace velmora::cli
