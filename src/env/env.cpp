#include "env/env.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tui/terminal.h"

namespace velmora {

namespace env {

std::optional<int> TerminalColumns(int fd) {
  if (auto size = tui::GetWindowSize(fd)) return size->width;
  return std::nullopt;
}

Result<net::ConnectionResult> Env::Connection(std::chrono::nanoseconds timeout) const {
  if (connect) return connect(settings, timeout);
  // Connecting with the defaults because the profile file was unusable is
  // said once, before anything else.
  std::call_once(profile_warning_once_, [this] {
    if (settings.profileWarning.empty()) return;
    std::cout.flush();
    *notices << settings.profileWarning;
    notices->flush();
  });
  return net::createHTTPClientWithTimeout(settings.serverAddress, timeout, ConnectOptions());
}

Env::DialFunc Env::Dialer() const {
  if (dial) return dial;
  return [opts = ConnectOptions()](std::string_view address, std::chrono::nanoseconds timeout) {
    return net::ConnectWithFallback(address, timeout, opts);
  };
}

std::shared_ptr<Env> NewDefault() {
  auto env = std::make_shared<Env>();
  env->ctx = net::ProcessContext();
  return env;
}

void Attach(cli::Command& cmd, std::shared_ptr<Env> e) { cmd.SetTreeContext(std::move(e)); }

Env& Of(cli::Command& cmd) {
  auto* e = dynamic_cast<Env*>(cmd.GetTreeContext());
  if (e == nullptr) {
    std::fputs("the command tree has no environment (env::Attach)\n", stderr);
    std::abort();
  }
  return *e;
}

}  // namespace env
}  // namespace velmora
