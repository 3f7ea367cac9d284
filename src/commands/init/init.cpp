// `velmora init`: initialises a fresh server and keeps its root key in the
// profile that was current when it started; a profile that already holds a
// key is reported locally.
#include <memory>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/session.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/shared/raw_key.h"
#include "env/env.h"
#include "initialization/initialization.h"
#include "state/profile.h"

namespace velmora::commands {
namespace {

using cli::Args;
using cli::Command;

// Bound to the flags in NewInitCommand, where the same three defaults are stated again; keep the
// two places in step.
struct initOptions {
  bool saveConfig = true;
  bool forceInit = false;
  bool insecure = true;
};

// Works in three steps: a local look at the current profile, one initialisation call to the
// server, then printing and saving the returned key. Results that bring no key end in success, not
// in an error.
Status runInit(Command& cmd, const initOptions& o) {
  std::ostream& out = cmd.Out();
  // The environment is read through the command's own lookup function, and the same function is
  // passed to SaveAPIKeyToProfile later, so loading and saving see the same variables.
  auto cfg = state::GetConfig({.lookupEnv = env::Of(cmd).lookupEnv});
  if (!cfg) return WrapErr("failed to load config", cfg.error());
  auto profile = state::GetCurrentProfile(**cfg);
  if (!profile) {
    // Having no current profile is told apart from other failures so that the user gets a hint
    // instead of a wrapped error.
    if (profile.error().Is(state::ErrNoCurrentProfile)) {
      return Fail(state::AsNoCurrentProfileHint(profile.error()));
    }
    return WrapErr("failed to get current profile", profile.error());
  }

  // A profile that already has a key ends the command here, before any connection, and shows the
  // key masked. --force skips only this local test. It is not passed to InitializeSystem, so a
  // forced run can still learn that the server is already initialised.
  if (!o.forceInit && !profile->APIKey.empty()) {
    out << "Velmora system already initialized locally.\n";
    out << fmt::format("Config file:    {}\n", (*cfg)->GetConfigLocation());
    out << fmt::format("Profile:        {}\n", profile->Name);
    out << fmt::format("Server address: {}\n", profile->ServerURL);
    out << fmt::format("API key:        {}\n", state::MaskAPIKey(profile->APIKey));
    out << "\nTo reinitialize, run with --force flag\n";
    return Ok();
  }

  const std::string& address = env::Of(cmd).settings.serverAddress;
  out << fmt::format("Connecting to gRPC API at {}\n", address);
  if (o.insecure) out << "Using TLS with certificate verification disabled (insecure mode)\n";
  // Flushed so that the lines above are visible while the call below is waiting on the network.
  out.flush();
  auto result = initialization::InitializeSystem(env::Of(cmd).ctx, address, env::Of(cmd).Dialer());
  if (!result) return std::unexpected(result.error());
  // The message comes from the server, so control characters are escaped before it reaches the
  // terminal.
  out << base::EscapeControls(result->Message) << "\n";

  // Must come before the plain empty-key test below, which would otherwise end the command without
  // this advice.
  if (result->AlreadyInitialized && result->RootAPIKey.empty()) {
    out << "The server is already initialized, but no API key was returned.\n"
           "If you need a new API key, use the 'apikey create' command with existing "
           "credentials.\n";
    return Ok();
  }
  // Past this line there is a new key to show and, unless told otherwise, to save.
  if (result->RootAPIKey.empty()) return Ok();

  // The key is printed before the user ID is converted and before the save. If either of those
  // fails, the user still has the key on screen, and the error text below relies on that.
  out << fmt::format("Root API key: {}\n",
                     shared::ShownRawKey(result->RootAPIKey, shared::KeyField::kLine));
  auto userID = base::uuidBytesToString(result->UserID);
  if (!userID) return WrapErr("invalid user ID format", userID.error());
  out << fmt::format("User ID: {}\n", *userID);
  if (o.saveConfig) {
    // The key belongs to the profile read when the command started, not to
    // whichever one is current by now.
    if (auto st = initialization::SaveAPIKeyToProfile(env::Of(cmd).lookupEnv, profile->Name,
                                                      profile->ServerURL, result->RootAPIKey);
        !st) {
      // This error gets a text pointing back to the key printed above, as it cannot be fetched
      // again. The original error stays attached as the cause, while other save errors are only
      // wrapped.
      if (st.error().Is(initialization::ErrKeyNotSaved)) {
        return Fail(Error::WithCause(
            fmt::format("{}; keep the root API key printed above, the server shows it only once",
                        st.error().message()),
            st.error()));
      }
      return WrapErr("error saving config", st.error());
    }
    out << fmt::format("\nConfiguration (including API key) saved to: {}\n",
                       (*cfg)->GetConfigLocation());
    out << "Keep this file secure.\n";
  } else {
    out << "\nWARNING: Configuration not saved to file (--save-config=false).\n"
           "Save your API key now. You will not be able to see it again.\n";
  }
  return Ok();
}

}  // namespace

// Builds the command and binds its three flags to options kept inside it, so the references held
// by the flags and the run lambda stay valid after this function returns.
CommandPtr NewInitCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "init",
      .short_help = commands::kInitShortHelp,
      .long_help = "Initializes the Velmora system by creating a root user and an API key.\n"
                   "If the system is already initialized, it will report that information.\n"
                   "\n"
                   "The init command will:\n"
                   "1. Create a root user if one doesn't exist\n"
                   "2. Generate an API key for the root user\n"
                   "3. Save configuration to the current profile for future use",
      .args = cli::ArbitraryArgs(),
      .calls = {.services = {"UserService"}},
  });
  auto& o = cmd->Keep<initOptions>();
  cmd->Flags().BoolVar(&o.saveConfig, "save-config", "", true,
                       "Save the API key to the config file");
  cmd->Flags().BoolVar(&o.forceInit, "force", "", false,
                       "Force re-initialization even if already initialized");
  cmd->Flags().BoolVar(&o.insecure, "insecure", "", true,
                       "Skip TLS certificate validation (for self-signed certs)");
  cmd->MutableSpec().run = [&o](Command& c, const Args&) {
    // Called before runInit, so none of its errors are followed by the usage text.
    c.SilenceUsage();
    return runInit(c, o);
  };
  return cmd;
}

}  // namespace velmora::commands
