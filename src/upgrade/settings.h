// The self-upgrade's built-in settings: the release service, the identity of
// the release pipeline, and the TUF repository with its initial root. Their
// values are fixed when the program is built. Builds made with the test
// seams on (`make test`) also take them from VELMORA_TEST_* environment
// variables, so tests can point the program at loopback services; only such
// builds accept plain http:// addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/environ.h"
#include "base/error.h"

namespace velmora::upgrade {

namespace built_in {
extern const char* const kReleaseServiceURL;
extern const char* const kCertificateIdentityRegex;
extern const char* const kCertificateIssuer;
extern const char* const kWorkflowRepository;
extern const char* const kWorkflowName;
extern const char* const kBuilderIDPrefix;
extern const char* const kTUFRepositoryURL;
extern const char* const kTUFInitialRoot;
}  // namespace built_in

// True in builds made with the test seams on.
bool TestSeamsEnabled();

struct UpgradeSettings {
  std::string release_service_url;
  std::string certificate_identity_regex;
  std::string certificate_issuer;
  std::string workflow_repository;
  std::string workflow_name;
  std::string builder_id_prefix;
  std::string tuf_repository_url;
  std::string tuf_initial_root;  // JSON text
  // The clock of trust-metadata expiry checks; none means the system clock.
  std::optional<std::chrono::system_clock::time_point> tuf_clock;
  // A smaller cap on the executable taken from an archive (tests).
  std::optional<std::uint64_t> max_executable_bytes;
  // A smaller cap on the archive, downloaded or local (tests).
  std::optional<std::uint64_t> max_archive_bytes;
  // A wait before each provenance attempt (test builds only).
  std::optional<std::chrono::milliseconds> verify_delay;
};

// The effective settings: built in, or overridden through the test seam
// (variables read through env). An override that cannot be used (an
// unreadable root file, a bad clock) fails.
Result<UpgradeSettings> LoadUpgradeSettings(const base::EnvLookup& env);

// Addresses must be https://, or http:// through the test seam only.
Status CheckServiceAddress(const std::string& url);

}  // namespace velmora::upgrade
