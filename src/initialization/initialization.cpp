/*
 * Runs the first-time setup call against a server and writes an API key into a named profile. The
 * two functions share no state: a caller can pass RootAPIKey from the first result to the second
 * as apiKey, along with the server URL it used. Both report failure through their return value,
 * and neither retries on its own apart from the one rate-limit retry allowed in the call options.
 */
#include "initialization/initialization.h"

#include <fmt/format.h>

#include "api/user_service.h"
#include "base/text.h"
#include "net/call.h"
#include "net/keyed_call.h"
#include "net/rpc_client.h"
#include "state/profile.h"

namespace velmora::initialization {

Result<InitResult> InitializeSystem(const net::Context& ctx, std::string_view serverURL,
                                    const Dialer& dial) {
  auto conn = dial(serverURL, std::chrono::seconds(30));
  if (!conn) return WrapErr("failed to connect to server", conn.error());
  auto client = api::NewUserServiceClient(net::NewGRPCClient(*conn));

  // No x-api-key: a fresh server has no keys to check.
  auto reply = net::InvokeKeyed(
      ctx, {.empty = net::EmptyReply::kMissing},
      [&](const net::Context& c) {
        return client->InitializeSystem(c, v1::InitializeSystemRequest());
      },
      net::Options{.Operation = "initialize system",
                   .Resource = "system configuration",
                   .MaxRateLimitRetries = 1});
  if (!reply) return std::unexpected(reply.error());
  // The first * unwraps the Result and the second reaches the response it holds. r refers into
  // reply, so reply must live until the fields below are filled.
  const v1::InitializeSystemResponse& r = **reply;
  return InitResult{
      .AlreadyInitialized = r.already_initialized(),
      .Message = r.message(),
      .RootAPIKey = r.root_api_key(),
      .UserID = r.user_id(),
  };
}

Status SaveAPIKeyToProfile(const base::EnvLookup& env, std::string_view profile,
                           std::string_view serverURL, std::string_view apiKey) {
  auto cfg = state::GetConfig({.lookupEnv = env});
  if (!cfg) return WrapErr("failed to load config", cfg.error());
  const std::string name(profile), key(apiKey);
  // Keeping ErrKeyNotSaved as the cause lets callers test for it, while the text reads like
  // "profile ... no longer exists: the root API key was not saved".
  auto notSaved = [](std::string why) {
    return Fail(Error::WithCause(fmt::format("{}: {}", why, ErrKeyNotSaved.text),
                                 Error::From(ErrKeyNotSaved)));
  };
  // An error leaves the file as it was.
  return (*cfg)->Update([&](state::ProfileSet& set) -> Status {
    // The lookup happens inside the callback, on the set Update passes in, because the profile may
    // have been deleted or repointed since the caller chose it.
    auto it = set.Profiles.find(name);
    if (it == set.Profiles.end()) {
      return notSaved(fmt::format("profile {} no longer exists", base::Quote(name)));
    }
    // This is a plain text comparison: a trailing slash on one side only already counts as another
    // server.
    if (it->second.ServerURL != serverURL) {
      return notSaved(fmt::format("profile {} now points at {}, not {}", base::Quote(name),
                                  it->second.ServerURL, serverURL));
    }
    it->second.APIKey = key;
    return Ok();
  });
}

}  // namespace velmora::initialization
