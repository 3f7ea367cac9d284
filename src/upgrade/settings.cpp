/*
 * Produces the effective upgrade settings by starting from the built-in constants and laying
 * overrides on top, and decides which address schemes are accepted. Each override is read through
 * seam, which yields nothing unless the build has the test seams on, so in other builds the
 * environment does not change the result. The first unusable override ends the load with an error,
 * and no partly filled settings are returned.
 */
#include "upgrade/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace velmora::upgrade {

namespace {

// An empty variable counts as unset, so it cannot blank a built-in value, and callers can rely on
// a non-empty string.
std::optional<std::string> seam(const base::EnvLookup& env, const char* name) {
  if (!TestSeamsEnabled()) return std::nullopt;
  std::string v = env(name);
  if (v.empty()) return std::nullopt;
  return v;
}

// "2025-02-09T12:02:08Z"
std::optional<std::chrono::system_clock::time_point> parseUTC(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  if (in.fail()) return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone and shift the
  // clock.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

bool TestSeamsEnabled() { return VELMORA_TEST_SEAMS != 0; }

Result<UpgradeSettings> LoadUpgradeSettings(const base::EnvLookup& env) {
  UpgradeSettings s{
      .release_service_url = built_in::kReleaseServiceURL,
      .certificate_identity_regex = built_in::kCertificateIdentityRegex,
      .certificate_issuer = built_in::kCertificateIssuer,
      .workflow_repository = built_in::kWorkflowRepository,
      .workflow_name = built_in::kWorkflowName,
      .builder_id_prefix = built_in::kBuilderIDPrefix,
      .tuf_repository_url = built_in::kTUFRepositoryURL,
      .tuf_initial_root = built_in::kTUFInitialRoot,
  };
  if (auto v = seam(env, "VELMORA_TEST_RELEASE_SERVICE_URL")) s.release_service_url = *v;
  if (auto v = seam(env, "VELMORA_TEST_PROVENANCE_IDENTITY_REGEX")) {
    s.certificate_identity_regex = *v;
  }
  if (auto v = seam(env, "VELMORA_TEST_PROVENANCE_ISSUER")) s.certificate_issuer = *v;
  if (auto v = seam(env, "VELMORA_TEST_PROVENANCE_WORKFLOW_REPOSITORY")) s.workflow_repository = *v;
  if (auto v = seam(env, "VELMORA_TEST_PROVENANCE_WORKFLOW_NAME")) s.workflow_name = *v;
  if (auto v = seam(env, "VELMORA_TEST_PROVENANCE_BUILDER_ID_PREFIX")) s.builder_id_prefix = *v;
  if (auto v = seam(env, "VELMORA_TEST_TUF_REPOSITORY_URL")) s.tuf_repository_url = *v;
  if (auto v = seam(env, "VELMORA_TEST_TUF_INITIAL_ROOT")) {
    std::ifstream in(*v, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    // A file that could not be opened leaves the stream failed, so a wrong path ends the load
    // instead of passing on an empty root.
    if (!in) return Failf("cannot read VELMORA_TEST_TUF_INITIAL_ROOT {}", base::Quote(*v));
    s.tuf_initial_root = buf.str();
  }
  if (auto v = seam(env, "VELMORA_TEST_TUF_CLOCK")) {
    s.tuf_clock = parseUTC(*v);
    // An empty tuf_clock means the system clock, so a bad value has to fail here or it would
    // silently select that.
    if (!s.tuf_clock) return Failf("invalid VELMORA_TEST_TUF_CLOCK {}", base::Quote(*v));
  }
  // Both caps share one parser, and the pointer tells which field to fill. An unset variable
  // leaves its field empty.
  for (auto [name, cap] : {std::pair{"VELMORA_TEST_MAX_EXECUTABLE_BYTES", &s.max_executable_bytes},
                           std::pair{"VELMORA_TEST_MAX_ARCHIVE_BYTES", &s.max_archive_bytes}}) {
    auto v = seam(env, name);
    if (!v) continue;
    char* end = nullptr;
    // strtoull reports overflow through errno but never clears it, so an old value must be reset
    // first. The end pointer catches the rest: "10MB" stops at the "M", and text without digits
    // leaves it at the start.
    errno = 0;
    unsigned long long n = std::strtoull(v->c_str(), &end, 10);
    if (errno != 0 || end == v->c_str() || *end != '\0' || (*v)[0] == '-') {
      return Failf("invalid {} {}", name, base::Quote(*v));
    }
    *cap = n;
  }
#if VELMORA_TEST_SEAMS
  if (auto v = seam(env, "VELMORA_TEST_PROVENANCE_VERIFY_DELAY_MS")) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v->c_str(), &end, 10);
    if (errno != 0 || end == v->c_str() || *end != '\0' || (*v)[0] == '-') {
      return Failf("invalid VELMORA_TEST_PROVENANCE_VERIFY_DELAY_MS {}", base::Quote(*v));
    }
    // Limited to 3600000 ms, one hour, before the conversion, because the millisecond count is
    // signed and a huge unsigned value could turn negative.
    s.verify_delay = std::chrono::milliseconds(std::min<unsigned long long>(n, 3600000));
  }
#endif
  return s;
}

Status CheckServiceAddress(const std::string& url) {
  // A scheme is the same in any letter case.
  auto writtenWith = [&](std::string_view scheme) {
    return url.size() >= scheme.size() && base::EqualFold(url.substr(0, scheme.size()), scheme);
  };
  if (writtenWith("https://")) return Ok();
  if (TestSeamsEnabled() && writtenWith("http://")) return Ok();
  return Failf("refusing address {}: only https:// is allowed", base::Quote(url));
}

}  // namespace velmora::upgrade
