/*
 * Builds the error texts for calls on a single embedder and maps distribution names to their enum
 * values.
 */
#include "commands/embedder/embedder_common.h"

#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "net/call.h"
#include "net/rpc_client.h"

namespace velmora::commands::embedder {

using shared::RPCFailure;

// The texts of a call about one embedder, for the argument as typed.
shared::RecordCall embedderCall(const char* denied) {
  // Only the pointer in denied is kept, so its text must outlive the returned record, as a string
  // literal does.
  return {.invalid_id = "invalid embedder ID", .wording = [denied](const std::string& arg) {
            return shared::CallWording{
                .codes = {{net::CodeNotFound,
                           [arg](const RPCFailure&) {
                             // Holds its own copy of arg, since the outer lambda's reference may
                             // be gone when the failure is worded.
                             return fmt::format("embedder not found: {}", arg);
                           }},
                          {net::CodePermissionDenied,
                           [denied](const RPCFailure&) { return std::string(denied); }}}};
          }};
}

Result<v1::DistributionType> parseDistributionType(std::string_view text) {
  if (text.empty()) return v1::DISTRIBUTION_TYPE_DENSE;
  // Case is ignored, so "dense" passes; the error below still quotes the text as typed.
  const std::string up = base::ToUpper(text);
  if (up == "DENSE") return v1::DISTRIBUTION_TYPE_DENSE;
  if (up == "SPARSE") return v1::DISTRIBUTION_TYPE_SPARSE;
  return Failf("invalid distribution type: {} (should be one of: DENSE, SPARSE)", text);
}

}  // namespace velmora::commands::embedder
