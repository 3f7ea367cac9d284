// Helpers of the installer tests: a sink over string streams, steps and
// packages that record what happens to them, and the recording fakes.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "install/loggers/loggers.h"
#include "support/run.h"
#include "support/scoped_env.h"

namespace velmora::install::testutil {

struct CapturedSink {
  std::ostringstream out, err;
  LogSink sink() { return LogSink{&out, &err}; }
};

// The directory of the recording fakes (docker, sudo, cosign).
inline std::string FakesBin() { return std::string(VELMORA_SOURCE_DIR) + "/tests/fakes/bin"; }

// Puts the fakes first on PATH and points them at dir.
inline void UseFakes(velmora::testing::ScopedEnv& env, const std::string& dir) {
  const char* path = std::getenv("PATH");
  env.Set("PATH", FakesBin() + ":" + (path ? path : "/usr/bin:/bin"));
  env.Set("VELMORA_FAKE_DIR", dir);
  env.Set("VELMORA_FAKE_STANDIN", velmora::testing::BuiltProgram("velmora-standin"));
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace velmora::install::testutil
