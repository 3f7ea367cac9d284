// The environment a command runs in: what it reaches of the outside world
// (the connection settings, its cancellable context, and the replaceable
// collaborators such as clocks and terminal checks). The root owns one Env;
// every command reaches it with cmd.Env(). app::Run fills it; tests build
// their own and hand it to the tree with SetEnv.
#pragma once

#include <memory>

#include "base/session.h"
#include "cli/command.h"
#include "net/context.h"

namespace velmora::env {

class Env {
 public:
  // The command's context: it hangs off the process's signal cancellation,
  // so the first interrupt, termination or hang-up signal ends every call
  // and wait made with it (or a context derived from it).
  net::Context ctx = net::ProcessContext();
};

// A fresh environment with the production collaborators.
std::shared_ptr<Env> NewDefault();

}  // namespace velmora::env
