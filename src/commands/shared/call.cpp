#include "commands/shared/call.h"

#include <fmt/format.h>

#include "base/session.h"
#include "commands/shared/call_context.h"
#include "env/env.h"

namespace velmora::commands::shared {

Error EmptyReply(std::string_view operation) {
  return Error(fmt::format("{} returned an empty response", operation));
}

Error EmptyReply(const CallSpec& spec) {
  if (!spec.empty_reply.empty()) return Error(spec.empty_reply);
  return EmptyReply(spec.options.Operation);
}

Result<net::Context> CallContext(cli::Command& cmd, const CallSpec& spec) {
  return CallContext(cmd, spec, commandContext(cmd));
}

Result<net::Context> CallContext(cli::Command& cmd, const CallSpec& spec,
                                 const net::Context& base) {
  return CallContext(env::Of(cmd).settings, spec, base);
}

Result<net::Context> CallContext(const ResolvedSettings& settings, const CallSpec& spec,
                                 const net::Context& base) {
  const bool keyless =
      spec.key == KeyUse::kNone || (spec.key == KeyUse::kIfSet && settings.apiKey.empty());
  auto ctx = keyless ? Result<net::Context>(base) : Keyed(settings, base);
  if (!ctx) return ctx;
  if (spec.timeout.count() > 0) return ctx->WithTimeout(spec.timeout);
  return ctx;
}

}  // namespace velmora::commands::shared
