// velmora running in the background, in a session of its own, with its output
// in files "stdout" and "stderr" of a directory the test gives.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/background.h"
#include "support/run.h"

namespace velmora::testing {

class Running : public BackgroundProgram {
 public:
  Running(std::vector<std::string> args,
          const std::map<std::string, std::optional<std::string>>& env, const std::string& dir,
          const std::string& input = "")
      : BackgroundProgram(withProgram(std::move(args)), env, dir, input) {}

  // Sends sig and waits for the end, as Signal does.
  int SignalAndWait(int sig) {
    std::chrono::milliseconds took{};
    return Signal({sig}, &took);
  }

 private:
  static std::vector<std::string> withProgram(std::vector<std::string> args) {
    args.insert(args.begin(), BuiltProgram("velmora"));
    return args;
  }
};

}  // namespace velmora::testing
