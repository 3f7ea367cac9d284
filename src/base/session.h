// The connection settings resolved once per process before a command runs
// (flag, then environment, then profile, then default). Written by the root's
// initialisation hook; read by handlers and the call layer.
#pragma once

#include <string>

namespace velmora {

struct ResolvedSettings {
  std::string serverAddress;           // exactly as found; not normalised here
  bool serverAddressExplicit = false;  // false when the built-in default applies
  std::string apiKey;                  // empty when no source supplies one
};

// The process-wide settings.
ResolvedSettings& Resolved();

// The built-in default server address: HTTPS to the local loopback host.
inline constexpr const char* kDefaultServerAddress = "https://localhost:9090";

}  // namespace velmora
