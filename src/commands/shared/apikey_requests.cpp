/*
 * Builds the requests that create, update, list, fetch and delete API keys from raw command-line
 * text, and obtains the client that sends them. Each builder fills a local message and returns it
 * only when its checks have passed, so a caller gets either a complete request or the first error.
 * Optional values that were not given leave their fields unset. Ceiling rules and the list filters
 * use the shared access vocabulary, and both creation times go through parseOptionalApiKeyTime.
 */
#include "commands/shared/apikey_requests.h"

#include <utility>

#include <fmt/format.h>

#include "api/api_key_service.h"
#include "api/registry.h"
#include "base/format.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/shared/access_vocabulary.h"
#include "env/env.h"

namespace velmora::commands::shared {
namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kMinTimestampSeconds = -62135596800;
constexpr int64_t kMaxTimestampSeconds = 253402300799;

}  // namespace

// Has three outcomes: an error, success with an empty optional for blank text, and success with a
// time. Callers must test the Result before the optional inside it.
Result<std::optional<google::protobuf::Timestamp>> parseOptionalApiKeyTime(
    std::string_view raw, std::string_view flagName) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return std::optional<google::protobuf::Timestamp>();
  const std::string context = fmt::format("invalid --{} timestamp", flagName);
  auto parsed = base::ParseRFC3339(text);
  if (!parsed) return WrapErr(context, parsed.error());
  // An offset can push a time over the edge: 0001-01-01T00:00:00+01:00 is -62135600400 seconds,
  // 3600 below the minimum.
  if (parsed->seconds < kMinTimestampSeconds) {
    return WrapErr(context,
                   Error(fmt::format("timestamp (seconds:{}) before 0001-01-01", parsed->seconds)));
  }
  // Only whole seconds are compared, so 9999-12-31T23:59:59.5Z still passes, while
  // 9999-12-31T23:59:59-01:00 is 253402304399 and fails.
  if (parsed->seconds > kMaxTimestampSeconds) {
    return WrapErr(context,
                   Error(fmt::format("timestamp (seconds:{}) after 9999-12-31", parsed->seconds)));
  }
  google::protobuf::Timestamp ts;
  ts.set_seconds(parsed->seconds);
  ts.set_nanos(parsed->nanos);
  return std::optional<google::protobuf::Timestamp>(ts);
}

Result<v1::CreateApiKeyRequest> buildCreateApiKeyRequest(
    std::string_view keyID, const std::vector<std::string>& labels, std::string_view subject,
    std::string_view authorityMode, const std::vector<std::string>& ceiling,
    std::string_view validFrom, std::string_view expiresAt) {
  v1::CreateApiKeyRequest req;
  auto parsedLabels = base::parseLabels(labels);
  if (!parsedLabels) return std::unexpected(parsedLabels.error());
  for (const auto& [k, v] : *parsedLabels) (*req.mutable_labels())[k] = v;

  auto id = base::parseOptionalID(keyID, "API key");
  if (!id) return std::unexpected(id.error());
  // The outer Result was checked above; this tests the optional inside it.
  if (*id) req.set_api_key_id(**id);
  auto subjectID = base::parseOptionalID(subject, "subject principal");
  if (!subjectID) return std::unexpected(subjectID.error());
  if (*subjectID) req.set_subject_principal_id(**subjectID);

  // "inherit-subject" becomes INHERIT_SUBJECT. The full enum name with its prefix is not accepted
  // here, and blank text leaves the authority mode unset.
  const std::string mode = normalizeEnumToken(authorityMode);
  if (mode == "INHERIT_SUBJECT") {
    req.set_authority_mode(v1::API_KEY_AUTHORITY_MODE_INHERIT_SUBJECT);
  } else if (mode == "SCOPED") {
    req.set_authority_mode(v1::API_KEY_AUTHORITY_MODE_SCOPED);
  } else if (!mode.empty()) {
    return Failf("invalid authority mode {} (use inherit-subject or scoped)",
                 base::Quote(authorityMode));
  }
  // Together with the next check this ties the two flags to each other: a scoped key has at least
  // one rule, and rules without the scoped mode, even with no mode given, are refused.
  if (mode == "SCOPED" && ceiling.empty()) {
    return Fail("--authority-mode scoped requires at least one --ceiling rule");
  }
  if (mode != "SCOPED" && !ceiling.empty())
    return Fail("--ceiling requires --authority-mode scoped");
  for (size_t i = 0; i < ceiling.size(); ++i) {
    auto rule = parseAuthorizationRule(ceiling[i]);
    // Positions count from one, so a bad first rule is reported as value 1.
    if (!rule) return WrapErr(fmt::format("invalid --ceiling value {}", i + 1), rule.error());
    *req.add_ceiling() = std::move(*rule);
  }

  auto from = parseOptionalApiKeyTime(validFrom, "valid-from");
  if (!from) return std::unexpected(from.error());
  // The mutable accessor is called only when there is a time, since the call alone would mark the
  // field as present and holding the epoch.
  if (*from) *req.mutable_valid_from() = **from;
  auto expires = parseOptionalApiKeyTime(expiresAt, "expires-at");
  if (!expires) return std::unexpected(expires.error());
  if (*expires) *req.mutable_expires_at() = **expires;
  return req;
}

Result<v1::UpdateApiKeyRequest> buildUpdateApiKeyRequest(std::string_view apiKeyID,
                                                         std::string_view statusValue,
                                                         const std::vector<std::string>& labels,
                                                         std::string_view strategy,
                                                         bool labelsSet) {
  v1::UpdateApiKeyRequest req;
  auto id = base::ParseRequiredID(apiKeyID, "API key");
  if (!id) return std::unexpected(id.error());
  req.set_api_key_id(*id);
  // Tests the raw text, so a status made only of blanks is not skipped but refused as invalid.
  if (!statusValue.empty()) {
    const std::string status = base::ToUpper(base::TrimSpace(statusValue));
    if (status == "ACTIVE") {
      req.set_status(v1::ACTIVE);
    } else if (status == "INACTIVE") {
      req.set_status(v1::INACTIVE);
    } else {
      return Failf("invalid status {} (use ACTIVE or INACTIVE)", base::Quote(statusValue));
    }
  }
  // labelsSet decides, not the number of labels, because replacing with an empty set is a valid
  // request.
  if (labelsSet) {
    auto parsed = base::parseLabels(labels);
    if (!parsed) return std::unexpected(parsed.error());
    const std::string s = base::ToLower(base::TrimSpace(strategy));
    if (s == "merge") {
      // Merging nothing would change nothing, so it is an error, unlike replace with no labels.
      if (parsed->empty()) return Fail("--label-strategy merge requires at least one --label");
      for (const auto& [k, v] : *parsed) (*req.mutable_merge_labels()->mutable_labels())[k] = v;
    } else if (s == "replace") {
      // Taking the map selects the replace choice even if the loop adds nothing. Inside the loop
      // the call would be skipped for an empty set, and the check at the end would take the
      // request for one without changes.
      auto* map = req.mutable_replace_labels()->mutable_labels();
      for (const auto& [k, v] : *parsed) (*map)[k] = v;
    } else {
      return Failf("invalid label update strategy {} (use replace or merge)",
                   base::Quote(strategy));
    }
  }
  // Looks at the finished request and not at the arguments, so labels passed without labelsSet do
  // not count as an update.
  if (!req.has_status() &&
      req.label_update_strategy_case() == v1::UpdateApiKeyRequest::LABEL_UPDATE_STRATEGY_NOT_SET) {
    return Fail("specify --status, --label, or --label-strategy");
  }
  return req;
}

// Filters follow the Set marks and not the texts: an owner marked as set but left empty goes to
// ParseRequiredID and is not silently dropped.
Result<v1::ListApiKeysRequest> buildFilteredListApiKeysRequest(const apiKeyListOptions& o) {
  v1::ListApiKeysRequest req;
  if (o.subjectSet) {
    auto id = base::ParseRequiredID(o.subject, "subject principal");
    if (!id) return std::unexpected(id.error());
    req.set_subject_principal_id(*id);
  }
  if (o.ownerSet) {
    auto id = base::ParseRequiredID(o.owner, "owner principal");
    if (!id) return std::unexpected(id.error());
    req.set_owner_principal_id(*id);
  }
  // The prefix is optional here as well. The zero value is refused, so the way to ask for no
  // lifecycle filter is to leave the flag off.
  if (o.lifecycleSet) {
    auto v = parseAccessPolicyEnum(o.lifecycle, "API_KEY_LIFECYCLE_STATE_",
                                   api::EnumTableOf<v1::ApiKeyLifecycleState>().value,
                                   "API-key lifecycle");
    if (!v) return std::unexpected(v.error());
    req.set_lifecycle_state(static_cast<v1::ApiKeyLifecycleState>(*v));
  }
  if (o.viewSet) {
    auto v = parseAccessPolicyEnum(o.view, "API_KEY_VIEW_",
                                   api::EnumTableOf<v1::ApiKeyView>().value, "API-key view");
    if (!v) return std::unexpected(v.error());
    req.set_view(static_cast<v1::ApiKeyView>(*v));
  }
  return req;
}

Result<v1::GetApiKeyRequest> buildGetApiKeyRequest(std::string_view apiKeyID) {
  auto id = base::ParseRequiredID(apiKeyID, "API key");
  if (!id) return std::unexpected(id.error());
  v1::GetApiKeyRequest req;
  req.set_api_key_id(*id);
  return req;
}

Result<v1::DeleteApiKeyRequest> buildDeleteApiKeyRequest(std::string_view apiKeyID) {
  auto id = base::ParseRequiredID(apiKeyID, "API key");
  if (!id) return std::unexpected(id.error());
  v1::DeleteApiKeyRequest req;
  req.set_api_key_id(*id);
  return req;
}

// Passes the factory function itself; the environment of cmd makes the client, and the caller owns
// the result.
Result<std::unique_ptr<api::ApiKeyServiceClient>> ApiKeyClient(cli::Command& cmd) {
  return env::Of(cmd).Client(api::NewApiKeyServiceClient);
}

}  // namespace velmora::commands::shared
