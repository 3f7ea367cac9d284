/*
 * Supplies the parts of a call that need no templates: the error for a reply without a record, the
 * choice of API key and the per-call time limit. The call templates take the key from CallKey and
 * return its error before anything is sent.
 */
#include "commands/shared/call.h"

#include "base/session.h"
#include "commands/shared/call_context.h"
#include "env/env.h"
#include "net/keyed_call.h"
#include "net/rpc_client.h"

namespace velmora::commands::shared {

Error EmptyReply(std::string_view operation) { return net::EmptyResponseError(operation); }

Error EmptyReply(const CallSpec& spec) {
  if (!spec.empty_reply.empty()) return Error(spec.empty_reply);
  return EmptyReply(spec.options.Operation);
}

Result<std::string_view> CallKey(cli::Command& cmd, const CallSpec& spec) {
  return CallKey(env::Of(cmd).settings, spec);
}

Result<std::string_view> CallKey(const ResolvedSettings& settings, const CallSpec& spec) {
  // kNone ignores a key even when the settings hold one.
  if (spec.key == KeyUse::kNone || (spec.key == KeyUse::kIfSet && settings.apiKey.empty())) {
    return std::string_view();
  }
  if (settings.apiKey.empty()) return Fail(MissingAPIKeyError(settings));
  // The view points into settings.apiKey, so settings must outlive its use.
  return std::string_view(settings.apiKey);
}

net::Context TimedContext(const CallSpec& spec, const net::Context& base) {
  if (spec.timeout.count() > 0) return base.WithTimeout(spec.timeout);
  return base;
}

}  // namespace velmora::commands::shared
