/*
 * Turns API-key messages into table, JSON or simple text on the caller's streams, and builds the
 * command that fetches the next page of a list. The render functions check that metadata is
 * present, choose a branch by the format string, and fail on a format they don't know. They share
 * the display helpers for enum names, ceilings and labels, so a key reads alike in most views.
 * Text written here ends in a call to wrote, which flushes the stream and turns its error state
 * into a Status. On creation the output stream must take the raw key before the warning goes to
 * the error stream.
 */
#include "commands/apikey/apikey_output.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "api/record_json.h"
#include "api/registry.h"
#include "base/display_width.h"
#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/shared/access_vocabulary.h"
#include "commands/shared/lifecycle_output.h"

namespace velmora::commands::apikey {
namespace {

using LabelMap = google::protobuf::Map<std::string, std::string>;

// Server text in text output: controls shown escaped.
std::string optionalUUID(const std::string& bytes) {
  // Empty bytes mean that no ID is recorded, for example on a key that was not revoked, and show
  // as N/A.
  return bytes.empty() ? "N/A" : base::formatUUID(bytes);
}

std::string statusName(int32_t v) { return api::String(static_cast<v1::ApiKeyStatus>(v)); }

// Presence is passed separately because a protobuf getter returns a default message for an unset
// field, which would otherwise read as the epoch. A null pointer lets formatTimestamp tell unset
// from a real time.
std::string timeOf(const v1::ApiKey& key, bool has, const google::protobuf::Timestamp& ts) {
  (void)key;
  return base::formatTimestamp(has ? &ts : nullptr);
}

// Left-aligned in at least width cells, never cut.
std::string pad(std::string_view s, int width) { return base::PadRight(s, width); }

// The width covers the label with its colon, and one more space follows. With width 15, "Status:"
// takes 7 cells and 8 of padding, so the value starts after 16 cells. A longer label pushes its
// value right and is not cut.
std::string row(std::string_view label, std::string_view value, int width) {
  return pad(std::string(label) + ":", width) + " " + std::string(value) + "\n";
}

// A protobuf map has no defined iteration order, so the keys are copied and sorted by bytes to
// make the output repeatable.
std::vector<std::string> sortedKeys(const LabelMap& labels) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : labels) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Flushing first brings out errors that buffering would hide until later. Stream error state is
// sticky, so one call covers every insert made on the stream before it; context only says which
// step is reported.
Status wrote(std::ostream& out, const char* context) {
  out.flush();
  if (!out) return WrapErr(context, Error("write error"));
  return Ok();
}

// A null key falls back to the default instance for the plain getters, while the lifecycle and
// ceiling helpers get the original pointer and handle null themselves.
std::string simpleLine(const v1::ApiKey* key) {
  const v1::ApiKey& k = key != nullptr ? *key : v1::ApiKey::default_instance();
  return fmt::format("{} ({}, {}) - {}; ceiling rules: {}", base::formatUUID(k.api_key_id()),
                     apiKeyLifecycleDisplay(key), shortApiKeyAuthorityMode(k.authority_mode()),
                     base::EscapeControls(k.key_prefix()), apiKeyCeilingDisplay(key));
}

}  // namespace

// Drops the 23 characters of the enum prefix, so API_KEY_AUTHORITY_MODE_X shows as X. A name
// without that prefix is returned whole; the count must change together with the prefix text.
std::string shortApiKeyAuthorityMode(int32_t v) {
  std::string name = api::String(static_cast<v1::ApiKeyAuthorityMode>(v));
  if (name.starts_with("API_KEY_AUTHORITY_MODE_")) name.erase(0, 23);
  return name;
}

// Works like shortApiKeyAuthorityMode, but this prefix is 24 characters long.
std::string shortApiKeyLifecycle(int32_t v) {
  std::string name = api::String(static_cast<v1::ApiKeyLifecycleState>(v));
  if (name.starts_with("API_KEY_LIFECYCLE_STATE_")) name.erase(0, 24);
  return name;
}

// The lifecycle state wins when it is set. With a lifecycle of 0 the status is shown instead,
// under its full enum name since statusName strips no prefix, and UNSPECIFIED remains when both
// are 0.
std::string apiKeyLifecycleDisplay(const v1::ApiKey* key) {
  if (key == nullptr) return "UNSPECIFIED";
  if (key->lifecycle_state() != 0) return shortApiKeyLifecycle(key->lifecycle_state());
  if (key->status() != 0) return statusName(key->status());
  return "UNSPECIFIED";
}

// The omitted flag is tested before the size, because a ceiling left out of the message would
// otherwise look like one with 0 rules.
std::string apiKeyCeilingDisplay(const v1::ApiKey* key) {
  if (key == nullptr) return "0";
  if (key->ceiling_omitted()) return "OMITTED";
  return std::to_string(key->ceiling_size());
}

// Builds operation:selector, and adds :target only when the rule carries an assigned resource.
std::string apiKeyCeilingRuleDescription(const v1::AccessPolicyRule* rule) {
  if (rule == nullptr) return "UNSPECIFIED";
  std::string out = shared::accessPolicyOperationName(rule->operation()) + ":" +
                    shared::accessPolicySelectorName(rule->selector());
  if (rule->has_assigned_resource()) {
    out += ":" + shared::accessPolicyTargetDescription(&rule->assigned_resource());
  }
  return out;
}

// An empty map prints nothing, not even the heading, and returns Ok without looking at the stream.
// Callers therefore check their own earlier output first.
Status writeSortedLabels(std::ostream& out, const LabelMap& labels) {
  if (labels.empty()) return Ok();
  out << "Labels:\n";
  for (const auto& k : sortedKeys(labels)) {
    out << fmt::format("  {}: {}\n", base::EscapeCell(k), base::EscapeCell(labels.at(k)));
  }
  return wrote(out, "failed to write API-key labels");
}

// Packs all labels into one cell in key order: b=2 and a=1 become "a=1, b=2". An empty map gives
// an empty cell.
std::string formatSortedLabels(const LabelMap& labels) {
  std::vector<std::string> parts;
  for (const auto& k : sortedKeys(labels))
    parts.push_back(base::EscapeCell(k) + "=" + base::EscapeCell(labels.at(k)));
  return base::Join(parts, ", ");
}

// Both parts of the response are checked before anything is written, so an incomplete response
// leaves no partial output.
Status renderCreateApiKey(std::ostream& out, std::ostream& err,
                          const v1::CreateApiKeyResponse& resp, const std::string& format) {
  if (!resp.has_api_key_metadata()) {
    return Fail("create API-key response did not contain metadata");
  }
  if (resp.raw_api_key().empty()) {
    return Fail("create API-key response did not contain the one-time credential");
  }
  const v1::ApiKey& k = resp.api_key_metadata();
  if (format == "table") {
    std::string text = "API KEY CREATED SUCCESSFULLY\n";
    // The order of this array is the order on screen. Width 15 below is the length of "Authority
    // Mode:", the longest label with its colon.
    const std::pair<const char*, std::string> rows[] = {
        {"API Key ID", base::formatUUID(k.api_key_id())},
        {"Subject", base::formatUUID(k.subject_principal_id())},
        {"Owner", base::formatUUID(k.owner_principal_id())},
        {"Authority Mode", shortApiKeyAuthorityMode(k.authority_mode())},
        {"Key Prefix", base::EscapeCell(k.key_prefix())},
        {"Status", statusName(k.status())},
        {"Valid From", timeOf(k, k.has_valid_from(), k.valid_from())},
        {"Expires At", timeOf(k, k.has_expires_at(), k.expires_at())},
        {"Ceiling Rules", std::to_string(k.ceiling_size())},
        {"Created At", timeOf(k, k.has_created_at(), k.created_at())},
    };
    for (const auto& [label, value] : rows) {
      // Rows with an empty value are left out here, unlike in writeApiKeyMetadataTable, which
      // prints each row.
      if (!value.empty()) text += row(label, value, 15);
    }
    out << text;
    VELMORA_TRY(wrote(out, "failed to write API-key creation response"));
    VELMORA_TRY(writeSortedLabels(out, k.labels()));
    out << fmt::format("\nRaw API Key:   {}\n", base::EscapeCell(resp.raw_api_key()));
  } else if (format == "json") {
    // The whole response is converted, not just the metadata, because the raw key is a field
    // beside the metadata.
    auto json = api::formatProtoMessageAsJSON(resp);
    if (!json) return WrapErr("error formatting response as JSON", json.error());
    out << *json << "\n";
  } else if (format == "simple") {
    out << fmt::format("API Key Created: {}\nRaw API Key:     {}\n",
                       base::formatUUID(k.api_key_id()), base::EscapeControls(resp.raw_api_key()));
  } else {
    return Failf("unsupported API-key output format {}", base::Quote(format));
  }
  // The warning is written only once the output stream has accepted everything, so a failed write
  // returns its error without telling the user to save a key.
  VELMORA_TRY(wrote(out, "failed to write API-key creation response"));
  err << "IMPORTANT: Save the raw API key value. It will not be shown again.\n";
  return wrote(err, "failed to write API-key credential warning");
}

// Writes in three steps, each with its own error context: the aligned rows, one line per ceiling
// rule, then the labels. Width 18 leaves room for "Ceiling Omitted:", which takes 16 cells.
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
    // Rules are numbered from 1 for the reader, so index 0 prints as "Ceiling Rule 1".
    out << fmt::format("  Ceiling Rule {}: {}\n", i + 1,
                       apiKeyCeilingRuleDescription(&k.ceiling(i)));
  }
  VELMORA_TRY(wrote(out, "failed to write API-key ceiling"));
  if (k.labels().empty()) {
    // writeSortedLabels is silent on an empty map, so the row is written here. Its 12 spaces after
    // "Labels:" put the value after 19 cells, in line with the rows above (18 plus one space).
    out << "Labels:            (none)\n";
    return wrote(out, "failed to write API-key labels");
  }
  return writeSortedLabels(out, k.labels());
}

// Takes a pointer so that a response without metadata can be reported as an error before any
// format is considered.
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

Status renderUpdatedApiKey(std::ostream& out, const v1::ApiKey* key, const std::string& format) {
  if (key == nullptr) return Fail("update API-key response did not contain metadata");
  const v1::ApiKey& k = *key;
  if (format == "table") {
    out << "API KEY UPDATED SUCCESSFULLY\n"
        << fmt::format(
               "API Key ID:    {}\nKey Prefix:    {}\nStatus:        {}\nAuthority Mode: {}\n"
               "Updated At:    {}\n",
               base::formatUUID(k.api_key_id()), base::EscapeCell(k.key_prefix()),
               statusName(k.status()), shortApiKeyAuthorityMode(k.authority_mode()),
               timeOf(k, k.has_updated_at(), k.updated_at()));
    // Needed before the labels: with an empty map writeSortedLabels returns Ok unchecked, and a
    // failed write of the text above would pass as success.
    VELMORA_TRY(wrote(out, "failed to write API-key update response"));
    return writeSortedLabels(out, k.labels());
  }
  if (format == "json") {
    auto json = api::formatProtoMessageAsJSON(k);
    if (!json) return WrapErr("error formatting response as JSON", json.error());
    out << *json << "\n";
  } else if (format == "simple") {
    out << fmt::format("API Key Updated: {}\nStatus: {}\n", base::formatUUID(k.api_key_id()),
                       statusName(k.status()));
  } else {
    return Failf("unsupported API-key output format {}", base::Quote(format));
  }
  // The json and simple branches meet here for their write check; the table branch has already
  // returned.
  return wrote(out, "failed to write API-key update response");
}

// Returns two pieces, each with its own write-error text: the token for reading, and a command to
// paste. The token is escaped for display in the first and shell-quoted in the second.
std::vector<shared::HintPart> filteredApiKeyListContinuation(const std::string& token,
                                                             const shared::apiKeyListOptions& o) {
  std::string cmd = "To fetch the next page, run:\n  velmora apikey list --next-token " +
                    base::ShellHintValue(token, base::HintQuote::kDouble);
  // Each name doubles as the flag's spelling in the command. Only filters the user gave are
  // repeated, so the next page is asked for with the same selection and defaults stay unstated.
  const std::tuple<const char*, bool, const std::string*> filters[] = {
      {"subject", o.subjectSet, &o.subject},
      {"owner", o.ownerSet, &o.owner},
      {"lifecycle", o.lifecycleSet, &o.lifecycle},
      {"view", o.viewSet, &o.view},
  };
  for (const auto& [name, given, value] : filters) {
    if (given)
      cmd += fmt::format(" --{} {}", name, base::ShellHintValue(*value, base::HintQuote::kDouble));
  }
  if (o.maxResultsSet) cmd += fmt::format(" --max-results {}", o.maxResults);
  if (o.formatSet) cmd += fmt::format(" --format {}", o.format);
  return {{fmt::format("\nNext page token: {}\n", base::EscapeControls(token)),
           "failed to write API-key continuation token"},
          {cmd + "\n", "failed to write API-key continuation command"}};
}

// The hint callback keeps a reference to o, so the options must outlive the returned ListOutput.
// The table and simple printers capture nothing.
shared::ListOutput<v1::ListApiKeysResponse> apiKeyListOutput(const shared::apiKeyListOptions& o) {
  using Page = v1::ListApiKeysResponse;
  auto table = [](std::ostream& out, const Page& resp) {
    auto line = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                   std::string_view e, std::string_view f, std::string_view g, std::string_view h,
                   std::string_view i) {
      return pad(a, 36) + " " + pad(b, 36) + " " + pad(c, 36) + " " + pad(d, 10) + " " +
             pad(e, 16) + " " + pad(f, 14) + " " + pad(g, 7) + " " + pad(h, 20) + " " +
             std::string(i) + "\n";
    };
    std::string text = line("API KEY ID", "SUBJECT", "OWNER", "PREFIX", "AUTHORITY", "LIFECYCLE",
                            "RULES", "CREATED", "LABELS");
    // The eight fixed columns take 175 cells and their separators 8, so labels start after 183.
    // The rule of 192 runs 9 cells into that last column, which is not padded.
    text += std::string(192, '-') + "\n";
    for (const auto& k : resp.keys()) {
      text += line(base::formatUUID(k.api_key_id()), base::formatUUID(k.subject_principal_id()),
                   base::formatUUID(k.owner_principal_id()), base::EscapeCell(k.key_prefix()),
                   shortApiKeyAuthorityMode(k.authority_mode()), apiKeyLifecycleDisplay(&k),
                   apiKeyCeilingDisplay(&k), timeOf(k, k.has_created_at(), k.created_at()),
                   formatSortedLabels(k.labels()));
    }
    // An empty page still prints the heading and rule, with this line beneath them.
    if (resp.keys().empty()) text += "No API keys found\n";
    out << text;
    return wrote(out, "failed to write API-key list response");
  };
  auto simple = [](std::ostream& out, const Page& resp) {
    std::string text = fmt::format("API Keys: {}\n", resp.keys_size());
    for (const auto& k : resp.keys()) text += "  " + simpleLine(&k) + "\n";
    out << text;
    return wrote(out, "failed to write API-key list response");
  };
  // JSON asks for no hint stream, which keeps the hint text out of output meant for parsing. The
  // page token is read from the response by next_token and reaches the hint callback as its
  // argument.
  return {.formats = {{"json",
                       [](std::ostream& out, const Page& resp) {
                         return shared::PrintPageJSON(
                             out, resp, "error formatting response as JSON",
                             "failed to write API-key list response", false);
                       },
                       shared::HintStream::kNone},
                      {"table", table},
                      {"simple", simple}},
          .next_token = [](const Page& resp) { return resp.next_token(); },
          .hint = [&o](const std::string& token,
                       const std::string&) { return filteredApiKeyListContinuation(token, o); },
          .system_reason = false};
}

}  // namespace velmora::commands::apikey
