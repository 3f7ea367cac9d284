// The connection settings resolved before a command runs (flag, then
// environment, then profile, then default). The root's initialisation hook
// puts them in the command tree's environment (env::Env::settings).
#pragma once

#include <string>

namespace velmora {

struct ResolvedSettings {
  std::string serverAddress;           // exactly as found; not normalised here
  bool serverAddressExplicit = false;  // false when the built-in default applies
  // The profile serverAddress was read from ("" when it was typed, came from
  // the environment or is the default): a failure to reach it names it.
  std::string serverAddressProfile;
  std::string apiKey;  // empty when no source supplies one
  // The profile the settings came from: VELMORA_PROFILE's, else the
  // profile file's current one ("" when there is none).
  std::string profileName;
  // Why the profile file was not used ("" when it was, or there is none);
  // the connection step prints it once before it connects.
  std::string profileWarning;
  // A home or profile file refused because another user could change it
  // ("" when none was): the connection step fails with it, so no request
  // goes out with the defaults either.
  std::string profileRefusal;

  // The profile file's own current profile (whatever VELMORA_PROFILE
  // names), which the error of a missing API key speaks of.
  enum class CurrentProfile {
    kUnknown,     // the file could not be opened
    kUnreadable,  // the file, or its current profile, could not be read
    kNone,        // no profile is selected
    kWithoutKey,  // the current profile holds no API key
    kWithKey,     // the current profile holds one
  };
  CurrentProfile currentProfile = CurrentProfile::kUnknown;
  std::string currentProfileName;     // with kWithoutKey and kWithKey
  std::string currentProfileProblem;  // with kUnreadable: why
};

// The built-in default server address: HTTPS to the local loopback host.
inline constexpr const char* kDefaultServerAddress = "https://localhost:9090";

}  // namespace velmora
