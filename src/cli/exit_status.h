// A command that ends the process with its own exit status returns this
// error: the framework prints no usage for it, the root prints its line (if
// any) on standard error, as it is, and exits with the code. Output the
// command wrote that did not arrive still fails the command: the root says
// the write error after the line and exits with status 1.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace velmora::cli {

struct ExitStatus : ErrorDetail {
  explicit ExitStatus(int c, std::string l = {}) : code(c), line(std::move(l)) {}
  int code;
  std::string line;  // with its line end; empty when the command printed all
};

// The error that carries `code` out of a command's pre-run or handler; 0 ends
// a run that finished early with what it had to print (a guide, say). line,
// with its line end, is what the root prints on standard error before it
// exits.
inline Error ExitWith(int code, std::string line = {}) {
  Error e("exit status " + std::to_string(code));
  e.set_detail(std::make_shared<ExitStatus>(code, std::move(line)));
  return e;
}

}  // namespace velmora::cli
