/*
 * Turns users and enrollments into command output and supplies the client and ID parsing that the
 * verbs of the family share. Both render functions choose a layout by the format name, write to
 * the stream, and finish with a flush check, so a failed write becomes the command's error. They
 * differ on unknown formats: renderUser falls back to JSON, while renderUserEnrollment refuses
 * them. Text such as emails and credential prefixes passes through EscapeCell before it enters a
 * row.
 */
#include "commands/user/user_common.h"

#include <fmt/format.h>
#include <google/protobuf/timestamp.pb.h>

#include "api/record_json.h"
#include "api/registry.h"
#include "api/user_service.h"
#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/shared/principal_commands.h"
#include "commands/shared/record_runners.h"
#include "commands/user/user.h"
#include "env/env.h"
#include "velmora/v1/user.pb.h"

namespace velmora::commands::user {

Result<std::unique_ptr<api::UserServiceClient>> userClient(cli::Command& cmd) {
  return env::Of(cmd).Client(api::NewUserServiceClient);
}

// Presence of the deletion time decides, not its value, so a timestamp of zero still counts as
// deleted.
std::string UserState(const v1::User& u) { return u.has_deleted_at() ? "DELETED" : "ACTIVE"; }

std::string CompactUser(const v1::User& u) {
  // Email and username are free text and are escaped so that they cannot disturb the tab-separated
  // columns. The UUID and the state need no escaping.
  return fmt::format("{}\t{}\t{}\t{}", base::formatUUID(u.user_id()), base::EscapeCell(u.email()),
                     base::EscapeCell(u.username()), UserState(u));
}

std::string EnrollmentStatusName(int32_t v) {
  std::string name = api::String(static_cast<v1::UserEnrollmentStatus>(v));
  // The prefix is 23 characters long, so USER_ENROLLMENT_STATUS_REVOKED would become REVOKED. A
  // name without the prefix is returned unchanged. The number and the text must be changed
  // together.
  if (name.starts_with("USER_ENROLLMENT_STATUS_")) name.erase(0, 23);
  return name;
}

Status renderUser(Command& cmd, const v1::User& u, const std::string& format) {
  std::ostream& out = cmd.Out();
  if (format == "quiet") {
    out << base::formatUUID(u.user_id()) << "\n";
    return shared::FlushedOrFail(out, "failed to write user UUID");
  }
  if (format == "compact") {
    out << CompactUser(u) << "\n";
    return shared::FlushedOrFail(out, "failed to write compact user");
  }
  // Reached for each format other than quiet and compact. The text is complete before anything is
  // written, so a formatting failure leaves no partial output.
  auto json = api::formatProtoMessageAsJSON(u);
  if (!json) return WrapErr("failed to format user as JSON", json.error());
  out << *json << "\n";
  return shared::FlushedOrFail(out, "failed to write user JSON");
}

Status renderUserEnrollment(std::ostream& out, const v1::UserEnrollment* e,
                            const std::string& format) {
  if (e == nullptr) return Fail("enrollment metadata is missing");
  // A protobuf getter returns a default timestamp when the field is unset, so presence is passed
  // separately and an absent time reaches the formatter as a null pointer and not as the epoch.
  auto time = [](bool has, const google::protobuf::Timestamp& t) {
    return base::formatTimestamp(has ? &t : nullptr);
  };
  if (format == "quiet") {
    out << base::formatUUID(e->enrollment_id()) << "\n";
    return shared::FlushedOrFail(out, "failed to write enrollment UUID");
  }
  if (format == "compact") {
    out << fmt::format("{}\t{}\t{}\t{}\t{}\n", base::formatUUID(e->enrollment_id()),
                       base::formatUUID(e->user_id()), EnrollmentStatusName(e->status()),
                       base::EscapeCell(e->credential_prefix()),
                       time(e->has_expires_at(), e->expires_at()));
    return shared::FlushedOrFail(out, "failed to write compact enrollment");
  }
  if (format == "json") {
    auto json = api::formatProtoMessageAsJSON(*e);
    if (!json) return WrapErr("failed to format enrollment as JSON", json.error());
    out << *json << "\n";
    return shared::FlushedOrFail(out, "failed to write enrollment JSON");
  }
  if (format != "table") {
    return Failf("unsupported enrollment output format {}", base::Quote(format));
  }
  // Optional IDs are given as empty strings when absent, which the loop below takes as a sign to
  // leave the row out.
  const std::pair<const char*, std::string> rows[] = {
      {"Enrollment ID", base::formatUUID(e->enrollment_id())},
      {"User ID", base::formatUUID(e->user_id())},
      {"Credential Prefix", base::EscapeCell(e->credential_prefix())},
      {"Status", EnrollmentStatusName(e->status())},
      {"Expires At", time(e->has_expires_at(), e->expires_at())},
      {"Consumed API Key",
       e->has_consumed_api_key_id() ? base::formatUUID(e->consumed_api_key_id()) : ""},
      {"Created At", time(e->has_created_at(), e->created_at())},
      {"Consumed At", time(e->has_consumed_at(), e->consumed_at())},
      {"Revoked At", time(e->has_revoked_at(), e->revoked_at())},
      {"Created By", base::formatUUID(e->created_by_id())},
      {"Revoked By", e->has_revoked_by_id() ? base::formatUUID(e->revoked_by_id()) : ""},
  };
  for (const auto& [label, value] : rows) {
    if (value.empty()) continue;
    // The longest label, "Credential Prefix:", has 18 characters, so a width of 19 keeps the
    // values aligned. A longer label would need a larger width. Values are cut by truncateString
    // with a limit of 80.
    out << shared::PadColumn(std::string(label) + ":", 19) << " " << base::truncateString(value, 80)
        << "\n";
  }
  return shared::FlushedOrFail(out, "failed to write enrollment metadata");
}

Result<std::pair<std::string, std::string>> parseEnrollmentIdentifiers(
    std::string_view userID, std::string_view enrollmentID) {
  // The user ID is checked first, so when both are invalid the error is about the user. Both
  // results are strings, and callers rely on the order: user first, enrollment second.
  auto user = base::ParseRequiredID(userID, "user");
  if (!user) return std::unexpected(user.error());
  auto enrollment = base::ParseRequiredID(enrollmentID, "enrollment");
  if (!enrollment) return std::unexpected(enrollment.error());
  return std::make_pair(*user, *enrollment);
}

}  // namespace velmora::commands::user
