// Server initialisation: asks a fresh server for its root user and first API
// key, and stores that key in the profile it was asked for. The `init` command and the
// installer's initialise-the-server step both use these.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/environ.h"
#include "base/error.h"

namespace velmora::net {
class Context;
struct ConnectionResult;
}  // namespace velmora::net

namespace velmora::initialization {

// The outcome of one initialisation, as the server answered it.
struct InitResult {
  bool AlreadyInitialized = false;  // initialised before this call
  std::string Message;              // the server's own text
  std::string RootAPIKey;           // empty when the server hands none out
  std::string UserID;               // the root user's 16 bytes, passed on unchecked
};

// Opens a connection of its own (not the process-wide one) to an address
// within a time limit.
using Dialer = std::function<Result<net::ConnectionResult>(std::string_view address,
                                                           std::chrono::nanoseconds timeout)>;

// Opens a connection of its own to serverURL with dial (30-second limit per
// request) and calls InitializeSystem without an API key, in a context
// derived from ctx. A connection failure is "failed to connect to server:
// ...".
Result<InitResult> InitializeSystem(const net::Context& ctx, std::string_view serverURL,
                                    const Dialer& dial);

// A root key that could not be saved because its profile is gone or points
// at another server by now.
inline constexpr Sentinel ErrKeyNotSaved{"the root API key was not saved"};

// Puts apiKey into the profile named profile, in one locked read-modify-write
// of the profile file (found through env), when that profile still points at
// serverURL; every other field, and every other profile, stays as it was. A
// profile deleted since, or pointing at another server now, is left as it is,
// and the error (which Is ErrKeyNotSaved) names it.
Status SaveAPIKeyToProfile(const base::EnvLookup& env, std::string_view profile,
                           std::string_view serverURL, std::string_view apiKey);

}  // namespace velmora::initialization
