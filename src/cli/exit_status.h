// A command that ends the process with its own exit status returns this
// error: the framework prints no usage for it, the root prints nothing and
// exits with the code.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace velmora::cli {

struct ExitStatus : ErrorDetail {
  explicit ExitStatus(int c) : code(c) {}
  int code;
};

// The error that carries `code` out of a command's pre-run or handler; 0 ends
// a run that finished early with what it had to print (a guide, say).
inline Error ExitWith(int code) {
  Error e("exit status " + std::to_string(code));
  e.set_detail(std::make_shared<ExitStatus>(code));
  return e;
}

}  // namespace velmora::cli
