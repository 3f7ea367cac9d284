// The fake host of tests/fakes/fake_host.h put in effect for this process:
// its search path, fake directory, temporary directory and home, until the
// value goes away; View() hands its host-file root to the code under test.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/environ.h"
#include "fakes/fake_host.h"
#include "host/executor.h"
#include "host/probes.h"
#include "net/context.h"
#include "state/files.h"
#include "support/scoped_env.h"

namespace velmora::install {

// A fake host in effect for this process.
struct TestHost : fakes::FakeHost {
  velmora::testing::ScopedEnv env;
  TestHost() {
    for (const auto& [k, v] : Env()) env.Set(k, *v);
    env.ClearSudo();
    env.Unset("DOCKER_HOST");
    env.Unset("DOCKER_CONTEXT");
  }
  // The fake host as the install probes it: its file root, and the variables
  // put in effect above.
  host::HostView View() const { return {.root = root, .env = base::ProcessEnv}; }
  // A user who is not root and may escalate when sudo is on the path.
  std::shared_ptr<host::Executor> User(const std::string& name = "u") {
    return std::make_shared<host::HostExecutor>(false, false, state::InvokingUser{.Username = name},
                                                base::ProcessEnv, net::Context());
  }
  std::shared_ptr<host::Executor> Root() {
    return std::make_shared<host::HostExecutor>(
        false, true, state::InvokingUser{.Username = "root"}, base::ProcessEnv, net::Context());
  }
  bool TempLeft() const { return !std::filesystem::is_empty(tmp); }
};

inline std::vector<std::string> Without(const std::vector<std::string>& lines,
                                        std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (!l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

}  // namespace velmora::install
