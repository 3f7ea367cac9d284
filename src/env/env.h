// The environment a command runs in: what it reaches of the outside world
// (the connection settings, its cancellable context, and the replaceable
// collaborators such as clocks and terminal checks). The root of the command
// tree carries one Env; every command reaches it with env::Of(cmd). The
// tree's builder hands it in with env::Attach (app::NewRootCommand, or a test
// with one of its own).
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "base/environ.h"
#include "base/error.h"
#include "base/format.h"
#include "base/session.h"
#include "base/terminal.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "net/connection.h"
#include "net/context.h"
#include "net/rpc_client.h"

namespace velmora::env {

// The column count of the terminal on fd, or nullopt.
std::optional<int> TerminalColumns(int fd);

class Env : public cli::TreeContext {
 public:
  // The command's context: every call, wait and child program of the
  // command ends with it (or a context derived from it). NewDefault hangs it
  // off the process's signal cancellation, so the first interrupt,
  // termination or hang-up signal ends them; an Env a test builds starts
  // with one that never ends unless the test gives it one that does.
  net::Context ctx;

  // The connection settings (flag, then environment, then profile, then
  // default), filled by the root's initialisation hook before a handler runs.
  ResolvedSettings settings;

  // Makes the connection to the server every client is built over. The
  // default is this environment's connection: made once, by the first call,
  // whose time limit wins. A failure is an error the root prints as it is.
  using Connector = std::function<Result<net::ConnectionResult>(const ResolvedSettings& settings,
                                                                std::chrono::nanoseconds timeout)>;
  Connector connect;

  // Opens a connection of its own to an address, not the environment's one
  // (for the initialisation of a fresh server). Unset, Dialer() gives
  // net::ConnectWithFallback with ConnectOptions(), which names the profile
  // only when the address dialled is settings.serverAddress.
  using DialFunc = std::function<Result<net::ConnectionResult>(std::string_view address,
                                                               std::chrono::nanoseconds timeout)>;
  DialFunc dial;
  DialFunc Dialer() const;

  // Where the connection layer writes its notices: the warning for a
  // connection that is not verified TLS and the unusable-profile warning.
  // Unset, they go to the error stream of the tree the Env is attached to
  // (standard error before it is attached to one).
  std::ostream* notices = nullptr;

  // The stream notices and warnings go to, as above.
  std::ostream& NoticeStream() const;

  // The environment and notice stream the connection step is given, what it
  // keeps between calls (the connection and the warnings given), and the
  // profile settings.serverAddress came from, which a failure to reach that
  // address names, whichever road dials it.
  net::ConnectOptions ConnectOptions() const {
    return {lookupEnv, &NoticeStream(), &connection_, settings.serverAddressProfile};
  }

  // The connection to settings.serverAddress (dialled with timeout).
  Result<net::ConnectionResult> Connection(
      std::chrono::nanoseconds timeout = net::kDefaultRequestTimeout) const;

  // The RPC client over the connection (dialled with timeout), for stubs that
  // are not made with Client.
  Result<net::RPCClient> RPC(std::chrono::nanoseconds timeout = net::kDefaultRequestTimeout) const {
    auto conn = Connection(timeout);
    if (!conn) return std::unexpected(conn.error());
    return net::NewGRPCClient(*conn);
  }

  // A typed client over the connection: dialled with timeout; each call's
  // whole-request limit is callLimit when given (zero: none), else timeout.
  // A client a test put in place with SetClient is returned instead.
  template <typename C>
  Result<std::unique_ptr<C>> Client(
      std::unique_ptr<C> (*build)(net::RPCClient),
      std::chrono::nanoseconds timeout = net::kDefaultRequestTimeout,
      std::optional<std::chrono::nanoseconds> callLimit = std::nullopt) const {
    if (auto it = clients_.find(typeid(C)); it != clients_.end()) {
      return (*static_cast<const std::function<std::unique_ptr<C>()>*>(it->second.get()))();
    }
    auto conn = Connection(timeout);
    if (!conn) return std::unexpected(conn.error());
    if (callLimit) conn->Client = conn->Client.WithTimeout(*callLimit);
    return build(net::NewGRPCClient(*conn));
  }

  // Puts make in place of the clients of type C built over the connection.
  template <typename C>
  void SetClient(std::function<std::unique_ptr<C>()> make) {
    clients_[typeid(C)] = std::make_shared<std::function<std::unique_ptr<C>()>>(std::move(make));
  }

  // The wall clock.
  std::function<base::Timestamp()> now = [] { return base::Now(); };

  // Whether the command's input is an interactive terminal, as the tree's
  // input stream says (cli::Command::InFd; fd 0 before the Env is attached to
  // a tree). Whether the output is one, the command's streams say too
  // (cli::Command::OutFd).
  std::function<bool()> stdinIsTTY = [this] { return InputIsTerminal(); };

  // The column count of the terminal on fd, or nullopt.
  std::function<std::optional<int>(int fd)> terminalColumns = TerminalColumns;

  // Reads one line from the command's input without echoing it: from the
  // terminal under the tree's input stream (fd 0 before the Env is attached
  // to a tree), or, when that stream has no descriptor, a line of the stream
  // itself. The line end is not part of the result.
  std::function<Result<std::string>()> readHiddenLine = [this] { return ReadInputHidden(); };

  // Says "Warning: " + message + "\n" on NoticeStream().
  std::function<void(std::string_view message)> warn = [this](std::string_view message) {
    WriteNotice(message);
  };

  // The value of an environment variable ("" when it is not set).
  base::EnvLookup lookupEnv = base::ProcessEnv;

  // Whether an environment variable is set, read beside lookupEnv.
  base::EnvIsSet envIsSet = base::ProcessEnvIsSet;

  // The file the host's media-type registrations are read from:
  // "/etc/mime.types", or what VELMORA_MIME_TYPES_FILE says, an empty value
  // meaning none.
  std::string MediaTypesFile() const {
    if (!envIsSet("VELMORA_MIME_TYPES_FILE")) return "/etc/mime.types";
    return lookupEnv("VELMORA_MIME_TYPES_FILE");
  }

  // A collaborator a command family declares for itself (a struct S holding,
  // say, a factory function), put in place with SetSeam; nullptr when none
  // is, and the family uses its production default.
  template <typename S>
  void SetSeam(S seam) {
    seams_[typeid(S)] = std::make_shared<const S>(std::move(seam));
  }
  template <typename S>
  const S* Seam() const {
    auto it = seams_.find(typeid(S));
    return it == seams_.end() ? nullptr : static_cast<const S*>(it->second.get());
  }

  // n bytes from the system's random source, and a fresh random UUID in
  // canonical text.
  std::function<Result<std::string>(size_t n)> randomBytes = [](size_t n) {
    return base::RandomBytes(n);
  };
  std::function<Result<std::string>()> newUUID = []() -> Result<std::string> {
    auto id = base::NewRandomUUIDBytes();
    if (!id) return std::unexpected(id.error());
    return base::formatUUID(*id);
  };

 private:
  friend void Attach(cli::Command& cmd, std::shared_ptr<Env> e);

  // The defaults of stdinIsTTY, readHiddenLine and warn.
  bool InputIsTerminal() const;
  Result<std::string> ReadInputHidden() const;
  void WriteNotice(std::string_view message) const;

  // The root of the tree the Env is attached to, which owns it; nullptr
  // until Attach.
  cli::Command* tree_ = nullptr;
  std::map<std::type_index, std::shared_ptr<const void>> clients_;
  std::map<std::type_index, std::shared_ptr<const void>> seams_;
  mutable std::once_flag profile_warning_once_;
  // The connection to the server and the warnings its step has given.
  mutable net::ConnectionMemo connection_;
};

// A fresh environment with the production collaborators and the settings
// the process's environment variables give; its context is the process's
// (the one place the program reads it).
std::shared_ptr<Env> NewDefault();

// Hands e to the tree cmd belongs to (kept on its root).
void Attach(cli::Command& cmd, std::shared_ptr<Env> e);

// The environment of the tree cmd belongs to. A tree run without one is a
// mistake in its assembly: that writes a line on standard error and aborts.
Env& Of(cli::Command& cmd);

}  // namespace velmora::env
