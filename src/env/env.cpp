#include "env/env.h"

namespace velmora {

namespace env {
std::shared_ptr<Env> NewDefault() { return std::make_shared<Env>(); }
}  // namespace env

namespace cli {

// Defined here rather than with the rest of Command: the framework knows the
// environment only by name, and only commands that use it link this module.
env::Env& Command::Env() {
  Command& root = Root();
  if (!root.env_) root.env_ = env::NewDefault();
  return *root.env_;
}

void Command::SetEnv(std::shared_ptr<env::Env> e) { Root().env_ = std::move(e); }

}  // namespace cli
}  // namespace velmora
