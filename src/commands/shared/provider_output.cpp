/*
 * Turns record fields into the text that the list and get commands print. The formatting helpers
 * answer odd input (a wrong-length identifier, a missing time, an unknown enum number) with
 * substitute text rather than an error, so a listing can still show such a record. Only the JSON
 * writer can fail, on conversion or on either stream.
 */
#include "commands/shared/provider_output.h"

#include <ostream>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/timestamp.pb.h>

#include "api/record_json.h"
#include "base/display_width.h"
#include "base/format.h"
#include "base/uuid.h"
#include "velmora/v1/credentials.pb.h"

namespace velmora::commands::shared {

std::string formatRecordID(std::string_view bytes, bool spaced) {
  if (bytes.size() == 16) return base::formatUUID(bytes);
  std::string hex;
  // Each byte gives two digits: 0x0a 0xff becomes "0aff".
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return (spaced ? "<invalid-uuid: " : "<invalid-uuid:") + hex + ">";
}

std::string padRight(std::string_view s, size_t width) {
  return base::PadRight(s, static_cast<int>(width));
}

std::string tableTime(const google::protobuf::Timestamp* t) {
  const std::string text = base::formatTimestamp(t);
  // The text for a missing time is no timestamp, so it is returned before the parse.
  if (t == nullptr) return text;
  auto parsed = base::ParseRFC3339(text);
  if (!parsed) return text;
  base::CivilTime c = base::ToCivilUTC(*parsed);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string enumShortName(const google::protobuf::EnumDescriptor* d, int value,
                          std::string_view prefix) {
  const auto* v = d->FindValueByNumber(value);
  if (v == nullptr) return std::to_string(value);
  std::string_view name = v->name();
  // A name that lacks the prefix is kept whole.
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  return std::string(name);
}

std::string credentialKindSummary(const v1::EndpointAuthentication* auth) {
  if (auth == nullptr) return "";
  switch (auth->kind()) {
    case v1::CREDENTIAL_KIND_API_KEY:
      return "API key (secret hidden)";
    case v1::CREDENTIAL_KIND_GCP_ADC:
      return "Google ADC";
    default:
      return enumShortName(auth->kind(), "CREDENTIAL_KIND_");
  }
}

Status writeProviderGetJSON(cli::Command& cmd, const google::protobuf::Message& msg,
                            bool includeCredentials) {
  // Converted before anything is written, so a failed conversion prints neither warning nor
  // record.
  auto json = api::formatProtoMessageAsJSON(msg);
  if (!json) return WrapErr("error formatting response as JSON", json.error());
  if (includeCredentials) {
    cmd.Err() << "Warning: output includes stored credentials; protect terminal logs and "
                 "redirected files.\n";
    // Flushed and checked before the record goes out: if the warning cannot be written, the
    // credentials are not printed.
    cmd.Err().flush();
    if (!cmd.Err()) return Fail("error writing credential warning: write error");
  }
  cmd.Out() << *json << "\n";
  if (!cmd.Out()) return Fail("error writing response as JSON: write error");
  return Ok();
}

}  // namespace velmora::commands::shared
