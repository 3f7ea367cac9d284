/*
 * Supplies the built-in behaviour behind Env's replaceable members: connecting, dialling, notices
 * and hidden input. An injected connector or dialler takes precedence over the network code here.
 * Attach must run before commands look up their environment with Of, and it also moves notices and
 * input from the process's standard streams to those of the command tree.
 */
#include "env/env.h"

#include <unistd.h>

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

// A refused profile is checked ahead of an injected connector, so it stops both routes.
Result<net::ConnectionResult> Env::Connection(std::chrono::nanoseconds timeout) const {
  if (!settings.profileRefusal.empty()) return Fail(Error(settings.profileRefusal));
  if (connect) return connect(settings, timeout);
  // Connecting with the defaults because the profile file was unusable is
  // said once, before anything else.
  std::call_once(profile_warning_once_, [this] {
    if (settings.profileWarning.empty()) return;
    if (tree_ != nullptr) {
      // Pending output is flushed first so that the warning appears after text already written.
      tree_->Out().flush();
    } else {
      std::cout.flush();
    }
    std::ostream& out = NoticeStream();
    out << settings.profileWarning;
    out.flush();
  });
  return net::createHTTPClientWithTimeout(settings.serverAddress, timeout, ConnectOptions());
}

Env::DialFunc Env::Dialer() const {
  if (dial) return dial;
  // The settings are copied, but the options also point to this Env's notice stream and connection
  // memo, so the dialler must not outlive the Env.
  return [opts = ConnectOptions(), own = settings.serverAddress](std::string_view address,
                                                                 std::chrono::nanoseconds timeout) {
    // Only the settings' own address was read from the profile.
    if (address != own) {
      net::ConnectOptions other = opts;
      other.profile.clear();
      return net::ConnectWithFallback(address, timeout, other);
    }
    return net::ConnectWithFallback(address, timeout, opts);
  };
}

std::ostream& Env::NoticeStream() const {
  if (notices != nullptr) return *notices;
  return tree_ != nullptr ? tree_->Err() : std::cerr;
}

void Env::WriteNotice(std::string_view message) const {
  if (notices == nullptr && tree_ == nullptr) {
    base::WriteWarning(message);
    return;
  }
  std::ostream& out = NoticeStream();
  out << "Warning: " << message << "\n";
  out.flush();
}

bool Env::InputIsTerminal() const {
  if (tree_ == nullptr) return base::IsTerminal(STDIN_FILENO);
  return tree_->InFd().terminal;
}

Result<std::string> Env::ReadInputHidden() const {
  if (tree_ == nullptr) return base::ReadPasswordLine(STDIN_FILENO);
  if (const base::StreamFd in = tree_->InFd(); in.fd >= 0) return base::ReadPasswordLine(in.fd);
  // A stream with no descriptor echoes nothing: its line is taken as the
  // terminal's would be, carriage returns dropped and a backspace removing
  // the byte before it.
  std::istream& in = tree_->In();
  std::string line;
  const bool got = static_cast<bool>(std::getline(in, line));
  // A last line without a newline is still accepted; only an end with nothing read is an error.
  if (!got && line.empty()) return Fail(in.bad() ? "read error" : "EOF");
  std::string kept;
  // For example, "pab", a backspace and a carriage return give "pa". A backspace at the start
  // removes nothing.
  for (char c : line) {
    if (c == '\b') {
      if (!kept.empty()) kept.pop_back();
    } else if (c != '\r') {
      kept += c;
    }
  }
  return kept;
}

std::shared_ptr<Env> NewDefault() {
  auto env = std::make_shared<Env>();
  env->ctx = net::ProcessContext();
  return env;
}

void Attach(cli::Command& cmd, std::shared_ptr<Env> e) {
  // Must come before the move below, which leaves e empty. The pointer is plain because the root
  // owns the Env, and an owning one would form a cycle.
  if (e != nullptr) e->tree_ = &cmd.Root();
  cmd.SetTreeContext(std::move(e));
}

Env& Of(cli::Command& cmd) {
  // The cast gives null both for a missing context and for one of another type.
  auto* e = dynamic_cast<Env*>(cmd.GetTreeContext());
  if (e == nullptr) {
    std::fputs("the command tree has no environment (env::Attach)\n", stderr);
    std::abort();
  }
  return *e;
}

}  // namespace env
}  // namespace velmora
