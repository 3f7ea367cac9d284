/*
 * Turns text into a URL with an escaped path and builds the doctor's output strings from it.
 */
#include "commands/doctor/doctor_url.h"

namespace velmora::commands::doctor {

Result<doctorURL> parseDoctorURL(std::string_view text) {
  auto u = net::ParseURL(text, net::URLForm::kReference);
  if (!u) {
    // Falls back to the outer error when it wraps no cause.
    const Error* reason = u.error().cause();
    return std::unexpected(reason != nullptr ? *reason : u.error());
  }
  u->path = u->EscapedPath();
  return u;
}

std::string doctorOrigin(const doctorURL& u) { return u.scheme + "://" + u.host; }

std::string doctorURLForDisplay(const doctorURL* u) {
  if (u == nullptr) return "";
  doctorURL copy = *u;
  copy.hasUserinfo = false;
  copy.userinfo.clear();
  if (!copy.rawQuery.empty()) {
    copy.rawQuery.clear();
    // Cleared so that String() adds no "?" of its own before the one appended here.
    copy.forceQuery = false;
    return copy.String() + "?<query-redacted>";
  }
  return copy.String();
}

std::string trimmedPath(const doctorURL& u) {
  std::string p = u.path;
  while (p.ends_with('/')) p.pop_back();
  // "/v1//" gives "/v1"; "///" and "" both give "/".
  return p.empty() ? "/" : p;
}

}  // namespace velmora::commands::doctor
