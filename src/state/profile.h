// The profile store: named connections (server URL, API key, local install)
// and the name of the current one, kept in <home>/config.toml.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/environ.h"
#include "base/error.h"
#include "state/files.h"

namespace velmora::state {

// The install directory of a server the installer set up on this machine.
struct LocalDockerConfig {
  std::string Path;  // TOML key "path"

  bool operator==(const LocalDockerConfig&) const = default;
};

// A named connection.
struct Profile {
  std::string Name;                              // not stored; filled from the key of "profiles"
  std::string ServerURL;                         // "server_url", always written
  std::string APIKey;                            // "api_key", written when non-empty
  std::string InstallType;                       // "install_type", written when non-empty
  std::optional<LocalDockerConfig> LocalDocker;  // "local_docker", written when present

  bool operator==(const Profile&) const = default;
};

// All profiles and the name of the current one ("" when none is selected).
struct ProfileSet {
  std::string CurrentProfile;               // "current_profile"
  std::map<std::string, Profile> Profiles;  // "profiles"
};

inline constexpr const char* kInstallTypeLocalDocker = "local-docker";

// Access to the profile file.
class Config {
 public:
  virtual ~Config() = default;
  // Full path of the profile file.
  virtual std::string GetConfigLocation() const = 0;
  // Locked read-modify-write of the whole set; an error of fn aborts and
  // nothing is written. fn must not call Update on the same Config.
  virtual Status Update(const std::function<Status(ProfileSet&)>& fn) = 0;
  // Read without a lock; nothing is created.
  virtual Status View(const std::function<Status(const ProfileSet&)>& fn) const = 0;
};

// How long a profile-file change waits for the lock.
inline constexpr std::chrono::seconds configLockTimeout{10};

// The TOML file implementation of Config.
class TomlConfig : public Config {
 public:
  explicit TomlConfig(std::string path);

  std::string GetConfigLocation() const override { return path_; }
  Status Update(const std::function<Status(ProfileSet&)>& fn) override;
  Status View(const std::function<Status(const ProfileSet&)>& fn) const override;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  TxFile tx_;
};

// What opening the store takes from its caller: the environment the home
// directory is found with (ResolveVelmoraHomeDir) and where the migration
// notices and the warnings go.
struct ProfileStoreOptions {
  base::EnvLookup lookupEnv;
  std::ostream* out = nullptr;  // standard output when unset
  std::ostream* err = nullptr;  // standard error when unset
};

// Opens the store in the home directory, creating the file with the default
// profile on first use and migrating a legacy config.json. A home, or later a
// profile file, that CheckOwnedByUserOrRoot refuses fails before it is read.
Result<std::shared_ptr<Config>> GetConfig(const ProfileStoreOptions& opts);

// "no profile is currently selected"
inline constexpr Sentinel ErrNoCurrentProfile{"no profile is currently selected"};

Result<std::map<std::string, Profile>> GetAllProfiles(Config& cfg);
// An empty current profile gives ErrNoCurrentProfile itself.
Result<Profile> GetCurrentProfile(Config& cfg);
Status CreateProfileAndSetCurrent(Config& cfg, const Profile& profile);
Status SetCurrentProfile(Config& cfg, const std::string& name);
Status DeleteProfile(Config& cfg, const std::string& name);

struct ReselectResult {
  std::string newCurrent;   // current profile after the change, possibly empty
  bool wasCurrent = false;  // the deleted profile was the current one
};
Result<ReselectResult> DeleteProfileAndReselectCurrent(Config& cfg, const std::string& name);

using ProfileChange = std::function<Status(Profile&)>;
Status UpdateProfile(Config& cfg, const std::string& name, const ProfileChange& change);
Status UpdateCurrentProfile(Config& cfg, const ProfileChange& change);

Result<Profile> FindProfile(Config& cfg, const std::string& name);
Result<bool> ProfileExists(Config& cfg, const std::string& name);
// "velmora-<N+1>" over the largest "velmora-<N>" in use.
Result<std::string> GenerateProfileName(Config& cfg);

// The naming rule for profiles the installer creates.
Status ValidateProfileName(std::string_view name);
// Puts "https://" in front of an address without an http:// or https:// prefix
// (in any letter case); such a prefix is kept in lower case.
Result<std::string> NormalizeServerURL(std::string_view address);
// "(not set)", "****", or the first and last four bytes around "****".
std::string MaskAPIKey(std::string_view key);

// The user-facing form of ErrNoCurrentProfile; it unwraps to it.
inline constexpr const char* kNoCurrentProfileHint =
    "No profile configured. Create one with 'velmora profile create <name> --url <url> "
    "--api-key <key>', switch to an existing one with 'velmora profile switch <name>', or set "
    "up a local install with 'velmora system install'.";
// Replaces an error that is or wraps ErrNoCurrentProfile by the hint error;
// any other error is returned unchanged.
Error AsNoCurrentProfileHint(Error err);

}  // namespace velmora::state
