/*
 * Picks the output format for the API-key verbs and turns key messages into text.
 * resolveApiKeyFormat reduces the two format flags to one checked name, and renderApiKeyMetadata
 * branches on that name to the table, JSON or one-line form. The small display helpers turn enums,
 * times, IDs and ceilings into strings, which the list and create verbs reuse for their own
 * layouts. Output passes through wrote, which turns a failed stream into a Status with a context
 * text. The functions keep no state between calls.
 */
#include "commands/apikey/apikey_common.h"

#include "net/call.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/record_json.h"
#include "api/registry.h"
#include "base/display_width.h"
#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/shared/access_vocabulary.h"
#include "commands/shared/record_runners.h"
#include "velmora/v1/apikey.pb.h"

namespace velmora::commands::apikey {
namespace {

using LabelMap = google::protobuf::Map<std::string, std::string>;

// Server text in text output: controls shown escaped.
std::string optionalUUID(const std::string& bytes) {
  return bytes.empty() ? "N/A" : base::formatUUID(bytes);
}

// Protobuf map iteration order is unspecified, so the keys are sorted to print the same labels in
// the same order on each run.
std::vector<std::string> sortedKeys(const LabelMap& labels) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : labels) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

// The three names are the strings that the renderers of get, create and list compare against, so a
// name added here needs a branch in each of them.
constinit const shared::FormatFlag kApiKeyFormat{.default_name = "table",
                                                 .help = "Output format: table, json, or simple",
                                                 .names = {"table", "json", "simple"}};

Result<std::string> resolveApiKeyFormat(Command& cmd, const apiKeyFormatFlags& f) {
  const bool formatSet = cmd.Changed("format");
  const bool outputSet = cmd.Changed("output");
  if (formatSet && outputSet) return Fail("--format and legacy --output cannot be used together");
  const std::string& value = outputSet ? f.legacyOutput : f.format;
  return shared::CheckFormat(kApiKeyFormat, value);
}

std::string statusName(int32_t v) { return api::String(static_cast<v1::ApiKeyStatus>(v)); }

// The getter of an unset message field returns a default instance, whose zero seconds would read
// as 1970. The has flag turns that case into a null pointer for the formatter.
std::string timeOf(const v1::ApiKey& key, bool has, const google::protobuf::Timestamp& ts) {
  (void)key;
  return base::formatTimestamp(has ? &ts : nullptr);
}

std::string pad(std::string_view s, int width) { return base::PadRight(s, width); }

// The colon counts towards width and one space follows the padding. With width 18, "Subject:"
// takes 8 cells, gets 10 of padding, and the value starts in cell 20.
std::string row(std::string_view label, std::string_view value, int width) {
  return pad(std::string(label) + ":", width) + " " + std::string(value) + "\n";
}

// Flushes first so that an error in buffered output shows up here. Stream errors stick, so one
// call covers all the writes made to the stream before it.
Status wrote(std::ostream& out, const char* context) {
  out.flush();
  if (!out) return WrapErr(context, Error("write error"));
  return Ok();
}

// A null key prints through the default instance, while the lifecycle and ceiling helpers get the
// original pointer and answer null themselves with UNSPECIFIED and 0.
std::string simpleLine(const v1::ApiKey* key) {
  const v1::ApiKey& k = key != nullptr ? *key : v1::ApiKey::default_instance();
  return fmt::format("{} ({}, {}) - {}; ceiling rules: {}", base::formatUUID(k.api_key_id()),
                     apiKeyLifecycleDisplay(key), shortApiKeyAuthorityMode(k.authority_mode()),
                     base::EscapeControls(k.key_prefix()), apiKeyCeilingDisplay(key));
}

// 23 is the length of the prefix tested, so the two must change together; a name ending in
// MODE_SCOPED comes out as SCOPED. A name without the prefix is returned whole.
std::string shortApiKeyAuthorityMode(int32_t v) {
  std::string name = api::String(static_cast<v1::ApiKeyAuthorityMode>(v));
  if (name.starts_with("API_KEY_AUTHORITY_MODE_")) name.erase(0, 23);
  return name;
}

// Same scheme as shortApiKeyAuthorityMode, with a prefix of 24 characters.
std::string shortApiKeyLifecycle(int32_t v) {
  std::string name = api::String(static_cast<v1::ApiKeyLifecycleState>(v));
  if (name.starts_with("API_KEY_LIFECYCLE_STATE_")) name.erase(0, 24);
  return name;
}

// The lifecycle state wins over the status, and zero in either counts as not set. The fallback
// status keeps its full enum name, since statusName strips no prefix.
std::string apiKeyLifecycleDisplay(const v1::ApiKey* key) {
  if (key == nullptr) return "UNSPECIFIED";
  if (key->lifecycle_state() != 0) return shortApiKeyLifecycle(key->lifecycle_state());
  if (key->status() != 0) return statusName(key->status());
  return "UNSPECIFIED";
}

// OMITTED is tested before the count so that a reply which left the rules out does not read as a
// key with 0 rules.
std::string apiKeyCeilingDisplay(const v1::ApiKey* key) {
  if (key == nullptr) return "0";
  if (key->ceiling_omitted()) return "OMITTED";
  return std::to_string(key->ceiling_size());
}

// Builds the OPERATION:SELECTOR form, adding the target after another colon only when the rule has
// an assigned resource.
std::string apiKeyCeilingRuleDescription(const v1::AccessPolicyRule* rule) {
  if (rule == nullptr) return "UNSPECIFIED";
  std::string out = shared::accessPolicyOperationName(rule->operation()) + ":" +
                    shared::accessPolicySelectorName(rule->selector());
  if (rule->has_assigned_resource()) {
    out += ":" + shared::accessPolicyTargetDescription(&rule->assigned_resource());
  }
  return out;
}

// Writes nothing for an empty map, not even the heading; a caller that wants a "(none)" line
// prints it itself. The lookup by key cannot miss, because the keys come from the same map.
Status writeSortedLabels(std::ostream& out, const LabelMap& labels) {
  if (labels.empty()) return Ok();
  out << "Labels:\n";
  for (const auto& k : sortedKeys(labels)) {
    out << fmt::format("  {}: {}\n", base::EscapeCell(k), base::EscapeCell(labels.at(k)));
  }
  return wrote(out, "failed to write API-key labels");
}

// Gives one line such as "env=dev, team=core", in key order, for the last column of the list
// table.
std::string formatSortedLabels(const LabelMap& labels) {
  std::vector<std::string> parts;
  for (const auto& k : sortedKeys(labels))
    parts.push_back(base::EscapeCell(k) + "=" + base::EscapeCell(labels.at(k)));
  return base::Join(parts, ", ");
}

// Writes rows, ceiling rules and labels in turn, checking the stream after each part so that the
// error names the part that failed.
Status writeApiKeyMetadataTable(std::ostream& out, const v1::ApiKey& k) {
  const std::pair<const char*, std::string> rows[] = {
      {"API Key ID", base::formatUUID(k.api_key_id())},
      {"Subject", base::formatUUID(k.subject_principal_id())},
      {"Owner", base::formatUUID(k.owner_principal_id())},
      {"Key Prefix", base::EscapeCell(k.key_prefix())},
      {"Status", statusName(k.status())},
      {"Lifecycle", apiKeyLifecycleDisplay(&k)},
      {"Authority Mode", shortApiKeyAuthorityMode(k.authority_mode())},
      {"Ceiling Omitted", k.ceiling_omitted() ? "true" : "false"},
      {"Ceiling Rules", apiKeyCeilingDisplay(&k)},
      {"Valid From", timeOf(k, k.has_valid_from(), k.valid_from())},
      {"Expires At", timeOf(k, k.has_expires_at(), k.expires_at())},
      {"Last Used At", timeOf(k, k.has_last_used_at(), k.last_used_at())},
      {"Revoked At", timeOf(k, k.has_revoked_at(), k.revoked_at())},
      {"Revoked By", optionalUUID(k.revoked_by_id())},
      {"Created At", timeOf(k, k.has_created_at(), k.created_at())},
      {"Created By", optionalUUID(k.created_by_id())},
      {"Updated At", timeOf(k, k.has_updated_at(), k.updated_at())},
      {"Updated By", optionalUUID(k.updated_by_id())},
  };
  std::string text;
  for (const auto& [label, value] : rows) text += row(label, value, 18);
  out << text;
  VELMORA_TRY(wrote(out, "failed to write API-key metadata"));
  for (int i = 0; i < k.ceiling_size(); ++i) {
    out << fmt::format("  Ceiling Rule {}: {}\n", i + 1,
                       apiKeyCeilingRuleDescription(&k.ceiling(i)));
  }
  VELMORA_TRY(wrote(out, "failed to write API-key ceiling"));
  if (k.labels().empty()) {
    // "Labels:" and its 12 spaces make 19 cells, the same as the 18-cell label plus separator
    // above, so "(none)" lines up with the other values.
    out << "Labels:            (none)\n";
    return wrote(out, "failed to write API-key labels");
  }
  return writeSortedLabels(out, k.labels());
}

// The format should come from resolveApiKeyFormat. The failure at the end is reached when a name
// has no branch here.
Status renderApiKeyMetadata(std::ostream& out, const v1::ApiKey* key, const std::string& format) {
  if (key == nullptr) return Fail("API-key response did not contain metadata");
  if (format == "table") return writeApiKeyMetadataTable(out, *key);
  if (format == "json") {
    auto json = api::formatProtoMessageAsJSON(*key);
    if (!json) return WrapErr("error formatting API key as JSON", json.error());
    out << *json << "\n";
    return wrote(out, "failed to write API-key JSON");
  }
  if (format == "simple") {
    out << simpleLine(key) << "\n";
    return wrote(out, "failed to write simple API-key metadata");
  }
  return Failf("unsupported API-key output format {}", base::Quote(format));
}

// A get or delete by ID: the call layer's texts for an API key.
shared::RecordCall apiKeyCallByID(const char* op, int retries) {
  // The options are built by a function because the ID comes in only when it is called. It keeps
  // the op pointer, not a copy of the text, so op must outlive the returned record; the get and
  // delete verbs pass string literals.
  return {.options =
              [op, retries](const std::string& id) {
                return net::Options{.Operation = op,
                                    .Resource = "API key",
                                    .ResourceID = id,
                                    .MaxRateLimitRetries = retries};
              },
          .call = {.order = shared::CallOrder::kKeyFirst, .require_reply = true}};
}

}  // namespace velmora::commands::apikey
