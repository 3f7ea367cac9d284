#include "initialization/initialization.h"

#include "api/user_service.h"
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
  const v1::InitializeSystemResponse& r = **reply;
  return InitResult{
      .AlreadyInitialized = r.already_initialized(),
      .Message = r.message(),
      .RootAPIKey = r.root_api_key(),
      .UserID = r.user_id(),
  };
}

Status SaveAPIKeyToProfile(std::string_view apiKey, const base::EnvLookup& env) {
  auto cfg = state::GetConfig({.lookupEnv = env});
  if (!cfg) return WrapErr("failed to load config", cfg.error());
  std::string key(apiKey);
  return state::UpdateCurrentProfile(**cfg, [&](state::Profile& p) -> Status {
    p.APIKey = key;
    return Ok();
  });
}

}  // namespace velmora::initialization
