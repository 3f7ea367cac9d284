// Output pieces the model and space commands share: identifiers that may not
// be UUIDs, padded table cells, table times, credential summaries and the
// JSON of a provider record's `get`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "base/error.h"
#include "base/labels.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "commands/shared/provider_vocab.h"

namespace google::protobuf {
class Timestamp;
}

namespace velmora::v1 {
class EndpointAuthentication;
}

namespace velmora::commands::shared {

// UUID text of 16 bytes; anything else "<invalid-uuid: %x>" (spaced) or
// "<invalid-uuid:%x>".
std::string formatRecordID(std::string_view bytes, bool spaced = true);

// s padded with blanks on the right to width terminal cells (base::PadRight).
std::string padRight(std::string_view s, size_t width);

// A record time for a table: "2025-03-04 17:05:09" in UTC, "N/A" without one.
std::string tableTime(const google::protobuf::Timestamp* t);

// The enum value's name without prefix; a value outside the enum as its number.
std::string enumShortName(const google::protobuf::EnumDescriptor* d, int value,
                          std::string_view prefix);
template <typename E>
std::string enumShortName(E value, std::string_view prefix) {
  return enumShortName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value), prefix);
}

// "API key (secret hidden)", "Google ADC", another kind's short name, or ""
// for none. Never the secret.
std::string credentialKindSummary(const v1::EndpointAuthentication* auth);

// The record as JSON on cmd's output, after the stored-credentials warning on
// its error stream when includeCredentials is set.
Status writeProviderGetJSON(cli::Command& cmd, const google::protobuf::Message& msg,
                            bool includeCredentials);

// The list filters of the embedder and reranker commands (label selectors,
// and the owner and provider type when their flags were given) set on req.
template <class Request>
Status setProviderListFilters(cli::Command& cmd, const std::vector<std::string>& labelArgs,
                              const std::string& owner, const std::string& providerType,
                              Request& req) {
  auto labels = base::parseLabels(labelArgs);
  if (!labels) return std::unexpected(labels.error());
  req.mutable_label_selectors()->insert(labels->begin(), labels->end());
  if (cmd.Changed("owner")) {
    auto id = base::ParseRequiredID(owner, "owner");
    if (!id) return std::unexpected(id.error());
    req.set_owner_id(*id);
  }
  if (cmd.Changed("provider-type")) {
    auto p = parseProviderType(providerType);
    if (!p) return std::unexpected(p.error());
    req.set_provider_type(*p);
  }
  return Ok();
}

}  // namespace velmora::commands::shared
