/*
 * Keeps the named connections and the current selection in one TOML file and offers the operations
 * that read or change them. Readers copy the whole set out through View, while changes run as a
 * callback inside Update, which decodes the file, applies the change, encodes the set and hands
 * over the new text. Steps combined in one Update therefore take effect together or not at all.
 * Opening the store comes first, as it creates a missing file and imports an older JSON config.
 */
#include "state/profile.h"

#include <errno.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/session.h"
#include "base/text.h"
#include "state/platform.h"
#include "state/profile_codec.h"

namespace velmora::state {

namespace {

constexpr const char* kConfigFileName = "config.toml";
constexpr const char* kLegacyFileName = "config.json";
constexpr const char* kDefaultProfileName = "default";
constexpr const char* kMigratedProfileName = "migrated";
// How the owner check names the file.
constexpr const char* kGuardedAs = "profile file";

// The streams of the store's notices.
struct Notices {
  std::ostream& out;
  std::ostream& err;
};

Notices noticesOf(const ProfileStoreOptions& opts) {
  return {opts.out != nullptr ? *opts.out : std::cout, opts.err != nullptr ? *opts.err : std::cerr};
}

// The root needs its own case because substr(0, 0) would be empty: "/config.toml" gives "/",
// "/a/config.toml" gives "/a" and "config.toml" gives ".".
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

Status ensureDir(const std::string& path) { return EnsureHomeDir(dirOf(path)); }

ProfileSet defaultProfileSet() {
  ProfileSet set;
  set.CurrentProfile = kDefaultProfileName;
  Profile p;
  p.Name = kDefaultProfileName;
  p.ServerURL = kDefaultServerAddress;
  set.Profiles.emplace(p.Name, p);
  return set;
}

// Every profile carries the name it is stored under.
void normalize(ProfileSet& set) {
  for (auto& [name, p] : set.Profiles) p.Name = name;
}

Result<ProfileSet> decodeProfileSet(const FileContent& content, const std::string& path) {
  // A missing file reads as the default set, while an empty one is decoded and gives no profiles
  // and no selection.
  if (!content) return defaultProfileSet();
  auto set = decodeProfileSetToml(*content, path);
  if (!set) return set;
  normalize(*set);
  return set;
}

// The profile is rebuilt field by field, so a field added to Profile must be copied here too or
// creates and updates would drop it. An empty server URL is accepted. The set changes in the last
// step, so a failure leaves it untouched.
Status putProfile(ProfileSet& set, const Profile& p, bool overwrite) {
  if (p.Name.empty()) return Fail("profile name cannot be empty");
  if (!overwrite && set.Profiles.contains(p.Name)) {
    return Failf("cannot overwrite existing profile {}", p.Name);
  }
  Profile stored;
  stored.Name = p.Name;
  if (!p.ServerURL.empty()) {
    auto url = NormalizeServerURL(p.ServerURL);
    if (!url) return WrapErr("invalid server URL", url.error());
    stored.ServerURL = *url;
  }
  stored.APIKey = p.APIKey;
  stored.InstallType = p.InstallType;
  stored.LocalDocker = p.LocalDocker;
  set.Profiles.insert_or_assign(p.Name, std::move(stored));
  return Ok();
}

Status setCurrent(ProfileSet& set, const std::string& name) {
  if (!set.Profiles.contains(name)) return Failf("profile {} does not exist", name);
  set.CurrentProfile = name;
  return Ok();
}

Status deleteProfile(ProfileSet& set, const std::string& name) {
  if (!set.Profiles.contains(name)) return Failf("profile {} does not exist", name);
  // The refusal keeps CurrentProfile from naming a missing entry; the selection has to be moved or
  // cleared before the delete.
  if (set.CurrentProfile == name) {
    return Failf(
        "cannot delete the current active profile {}; switch to another profile first with "
        "'velmora profile switch <name>'",
        base::Quote(name));
  }
  set.Profiles.erase(name);
  return Ok();
}

// The first name, in byte order, of a profile other than `exclude` that has
// both a server URL and an API key; empty when there is none.
std::string pickUsableProfile(const ProfileSet& set, const std::string& exclude) {
  // std::map keeps its keys in ascending byte order.
  for (const auto& [name, p] : set.Profiles) {
    // With a (no API key), b and c (both complete), excluding b passes over a and b and returns c.
    if (name != exclude && !p.APIKey.empty() && !p.ServerURL.empty()) return name;
  }
  return "";
}

Result<Profile> jsonPathToProfile(const std::string& path) {
  const TxFile legacyFile(path, 0600, std::chrono::seconds(0), {}, kGuardedAs);
  FileContent data;
  VELMORA_TRY(legacyFile.View([&](const FileContent& c) {
    data = c;
    return Ok();
  }));
  if (!data) return Failf("no json file exists for config migration at {}", path);

  auto parsed = base::ParseJSON(*data);
  if (!parsed) return Fail(parsed.error().message());
  nlohmann::json doc = std::move(*parsed);
  // A JSON null counts as an empty config and yields a profile with neither URL nor key.
  if (!doc.is_object() && !doc.is_null()) {
    return Failf("cannot read {}: the legacy config is not a JSON object", path);
  }
  Profile p;
  p.Name = kMigratedProfileName;
  if (doc.is_object()) {
    if (auto it = doc.find("server_address"); it != doc.end() && it->is_string()) {
      p.ServerURL = it->get<std::string>();
    }
    if (auto it = doc.find("api_key"); it != doc.end() && it->is_string()) {
      p.APIKey = it->get<std::string>();
    }
  }
  return p;
}

// One Update covers first use and migration: without a TOML file the callback starts from the
// default set, so the file is created even if nothing is imported. Unreadable legacy data is a
// warning, and the JSON file then stays.
Status ensureInitialized(TomlConfig& cfg, const Notices& notices) {
  const std::string& path = cfg.Path();
  const std::string jsonPath = joinPath(dirOf(path), kLegacyFileName);
  auto tomlExists = FileExists(path);
  if (!tomlExists) return std::unexpected(tomlExists.error());
  auto jsonExists = FileExists(jsonPath);
  if (!jsonExists) return std::unexpected(jsonExists.error());
  if (*tomlExists && !*jsonExists) return Ok();

  bool migrated = false;
  VELMORA_TRY(cfg.Update([&](ProfileSet& set) -> Status {
    // Looked up again inside the update, because another process may have finished the migration
    // and removed the file since the first check.
    auto still = FileExists(jsonPath);
    if (!still || !*still) return Ok();
    auto legacy = jsonPathToProfile(jsonPath);
    if (!legacy) {
      notices.err << fmt::format("Warning: failed to parse legacy config {}: {}\n", jsonPath,
                                 legacy.error().message());
      return Ok();
    }
    // An existing entry and the selection are left alone, yet migrated is still set below, so a
    // JSON file that was imported earlier but could not be removed goes now.
    if (!set.Profiles.contains(kMigratedProfileName)) {
      if (auto st = putProfile(set, *legacy, false); !st) {
        notices.err << fmt::format("Warning: failed to write migrated profile: {}\n",
                                   st.error().message());
        return Ok();
      }
      VELMORA_TRY(setCurrent(set, kMigratedProfileName));
      notices.out << fmt::format("Detected config at {}, migrating to new config format\n",
                                 jsonPath);
    }
    migrated = true;
    return Ok();
  }));

  // Removal waits until Update has succeeded, so the old file goes only once its data is stored.
  // After a failed unlink the next open tries again.
  if (migrated) {
    if (::unlink(jsonPath.c_str()) != 0) {
      notices.out << fmt::format("Warning: could not remove old config file {}: {}\n", jsonPath,
                                 platform::SysError("remove", jsonPath, errno).message());
    } else {
      notices.out << "Migration complete\n";
    }
  }
  return Ok();
}

Result<ProfileSet> readSet(Config& cfg) {
  ProfileSet out;
  VELMORA_TRY(cfg.View([&](const ProfileSet& set) {
    out = set;
    return Ok();
  }));
  return out;
}

}  // namespace

// tx_ is built from path_, so path_ must stay declared before tx_ in the class.
TomlConfig::TomlConfig(std::string path)
    : path_(std::move(path)), tx_(NewTxFile(path_, 0600, configLockTimeout, {}, kGuardedAs)) {}

Status TomlConfig::Update(const std::function<Status(ProfileSet&)>& fn) {
  VELMORA_TRY(ensureDir(path_));
  return tx_.Update([&](const FileContent& old) -> Result<std::string> {
    auto set = decodeProfileSet(old, path_);
    if (!set) return std::unexpected(set.error());
    VELMORA_TRY(fn(*set));
    // fn may leave a Name that differs from its key. Name is not stored, so the comparison below
    // would then see a difference and refuse the write.
    normalize(*set);
    auto text = encodeProfileSetToml(*set);
    if (!text) return text;
    // The text is read back before it replaces the file: a set that would not
    // come back as itself is refused and the file stays as it was.
    auto back = decodeProfileSetToml(*text, path_);
    if (back) normalize(*back);
    // The defaulted operator== covers every field of Profile, so a new field the codec does not
    // handle makes the update fail once it holds a non-default value, instead of being lost.
    if (!back || back->CurrentProfile != set->CurrentProfile || back->Profiles != set->Profiles) {
      return Failf("refusing to write {}: the profiles would not read back as written{}", path_,
                   back ? "" : ": " + back.error().message());
    }
    return text;
  });
}

Status TomlConfig::View(const std::function<Status(const ProfileSet&)>& fn) const {
  return tx_.View([&](const FileContent& content) -> Status {
    auto set = decodeProfileSet(content, path_);
    if (!set) return std::unexpected(set.error());
    return fn(*set);
  });
}

Result<std::shared_ptr<Config>> GetConfig(const ProfileStoreOptions& opts) {
  const Notices notices = noticesOf(opts);
  auto home = ResolveVelmoraHomeDir(opts.lookupEnv);
  if (!home) return std::unexpected(home.error());
  auto cfg = std::make_shared<TomlConfig>(joinPath(*home, kConfigFileName));
  // A home another user could change is refused before anything in it is
  // read or created (run for a sudo caller, a linked one too).
  VELMORA_TRY(RunningAsRootForSudoCaller() ? EnsureHomeDir(*home) : CheckHomeDir(*home));
  VELMORA_TRY(ensureInitialized(*cfg, notices));
  return std::shared_ptr<Config>(std::move(cfg));
}

Result<std::map<std::string, Profile>> GetAllProfiles(Config& cfg) {
  auto set = readSet(cfg);
  if (!set) return std::unexpected(set.error());
  return std::move(set->Profiles);
}

Result<Profile> GetCurrentProfile(Config& cfg) {
  auto set = readSet(cfg);
  if (!set) return std::unexpected(set.error());
  // No selection gives the sentinel that AsNoCurrentProfileHint recognises; a selection naming a
  // missing profile is a different error that mentions the file.
  if (set->CurrentProfile.empty()) return Fail(Error::From(ErrNoCurrentProfile));
  auto it = set->Profiles.find(set->CurrentProfile);
  if (it == set->Profiles.end()) {
    return Failf("current profile {} does not exist in config file {}", set->CurrentProfile,
                 cfg.GetConfigLocation());
  }
  return it->second;
}

// Both steps share one Update, so the profile is not stored unless it is also selected.
Status CreateProfileAndSetCurrent(Config& cfg, const Profile& profile) {
  return cfg.Update([&](ProfileSet& set) -> Status {
    VELMORA_TRY(putProfile(set, profile, false));
    return setCurrent(set, profile.Name);
  });
}

Status SetCurrentProfile(Config& cfg, const std::string& name) {
  return cfg.Update([&](ProfileSet& set) { return setCurrent(set, name); });
}

Status DeleteProfile(Config& cfg, const std::string& name) {
  return cfg.Update([&](ProfileSet& set) { return deleteProfile(set, name); });
}

// The result is handed out only after Update succeeds. With b current and c the only other
// complete profile, deleting b gives newCurrent c and wasCurrent true; without c, newCurrent is
// empty.
Result<ReselectResult> DeleteProfileAndReselectCurrent(Config& cfg, const std::string& name) {
  ReselectResult result;
  auto st = cfg.Update([&](ProfileSet& set) -> Status {
    if (!set.Profiles.contains(name)) return Failf("profile {} does not exist", base::Quote(name));
    if (set.CurrentProfile == name) {
      result.wasCurrent = true;
      std::string next = pickUsableProfile(set, name);
      if (!next.empty()) {
        // The selection has to move before deleteProfile runs, because that refuses the current
        // profile.
        VELMORA_TRY(setCurrent(set, next));
      } else {
        set.CurrentProfile.clear();
      }
    }
    VELMORA_TRY(deleteProfile(set, name));
    result.newCurrent = set.CurrentProfile;
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return result;
}

// The change works on a copy, so its error leaves the stored profile as it was. putProfile then
// replaces the entry and normalizes the URL again.
Status UpdateProfile(Config& cfg, const std::string& name, const ProfileChange& change) {
  return cfg.Update([&](ProfileSet& set) -> Status {
    auto it = set.Profiles.find(name);
    if (it == set.Profiles.end()) return Failf("profile {} does not exist", base::Quote(name));
    Profile copy = it->second;
    copy.Name = name;
    VELMORA_TRY(change(copy));
    return putProfile(set, copy, true);
  });
}

// The current name is read within the same Update that writes. An empty one is looked up like any
// other key, so if no profile has it the error is not ErrNoCurrentProfile.
Status UpdateCurrentProfile(Config& cfg, const ProfileChange& change) {
  return cfg.Update([&](ProfileSet& set) -> Status {
    auto it = set.Profiles.find(set.CurrentProfile);
    if (it == set.Profiles.end()) {
      return Failf("current profile {} does not exist", base::Quote(set.CurrentProfile));
    }
    Profile copy = it->second;
    copy.Name = set.CurrentProfile;
    VELMORA_TRY(change(copy));
    return putProfile(set, copy, true);
  });
}

Result<Profile> FindProfile(Config& cfg, const std::string& name) {
  auto all = GetAllProfiles(cfg);
  if (!all) return WrapErr("failed to list profiles", all.error());
  auto it = all->find(name);
  if (it == all->end()) return Failf("profile {} not found", base::Quote(name));
  return it->second;
}

Result<bool> ProfileExists(Config& cfg, const std::string& name) {
  auto all = GetAllProfiles(cfg);
  if (!all) return WrapErr("failed to list profiles", all.error());
  return all->contains(name);
}

// Gaps are not filled: velmora-2 and velmora-10 give velmora-11, and no match gives velmora-1. The
// name is not reserved; if another process takes it first, CreateProfileAndSetCurrent fails on the
// duplicate.
Result<std::string> GenerateProfileName(Config& cfg) {
  auto all = GetAllProfiles(cfg);
  if (!all) return WrapErr("failed to list profiles", all.error());
  constexpr std::string_view kPrefix = "velmora-";
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  uint64_t highest = 0;
  for (const auto& [name, p] : *all) {
    if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) continue;
    uint64_t n = 0;
    bool ok = true;
    for (char c : std::string_view(name).substr(kPrefix.size())) {
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // The range tests come first because digit means nothing for other characters. The last test
      // keeps n * 10 + digit within kMax: after 922337203685477580 a 7 gives exactly kMax, while
      // an 8 lowers the limit to 922337203685477579 and is rejected.
      if (c < '0' || c > '9' || n > (kMax - digit) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + digit;
    }
    if (ok && n > highest) highest = n;
  }
  // Counted without a sign so that the name after the largest signed value
  // is still the next number, not a wrapped negative one.
  return fmt::format("{}{}", kPrefix, highest + 1);
}

Status ValidateProfileName(std::string_view name) {
  if (name.empty()) return Fail("profile name cannot be empty");
  // The size is in bytes, which equals the character count for a name that passes, since the rule
  // allows ASCII only.
  if (name.size() > 64) {
    return Failf("profile name must be 64 characters or fewer, got {}", name.size());
  }
  auto lowerOrDigit = [](char32_t r) { return (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9'); };
  size_t pos = 0;
  while (pos < name.size()) {
    int width = 1;
    // Decoding whole characters lets the message quote the offending one in full. The position is
    // a zero-based byte offset: abC fails at 2.
    char32_t r = base::DecodeRune(name.substr(pos), width);
    std::string ch;
    base::AppendRune(ch, r);
    if (pos == 0) {
      if (!lowerOrDigit(r)) {
        return Failf("profile name must start with a lowercase letter or digit, got {}",
                     base::Quote(ch));
      }
    } else if (!lowerOrDigit(r) && r != '-' && r != '_') {
      return Failf(
          "profile name may only contain lowercase letters, digits, hyphens, and underscores; "
          "found {} at position {}",
          base::Quote(ch), pos);
    }
    pos += static_cast<size_t>(width);
  }
  return Ok();
}

// Applying this to its own result changes nothing, so a profile can pass through putProfile
// repeatedly without gaining a second prefix.
Result<std::string> NormalizeServerURL(std::string_view address) {
  if (address.empty()) return Fail("server address cannot be empty");
  // A scheme in any letter case is that scheme, kept in lower case.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (address.size() >= scheme.size() &&
        base::EqualFold(address.substr(0, scheme.size()), scheme)) {
      return fmt::format("{}{}", scheme, address.substr(scheme.size()));
    }
  }
  return fmt::format("https://{}", address);
}

std::string MaskAPIKey(std::string_view key) {
  if (key.empty()) return "(not set)";
  // Up to eight bytes, the first and last four would show the whole key. A longer one such as
  // abcdefghijkl becomes abcd****ijkl, with four stars whatever its length.
  if (key.size() <= 8) return "****";
  return fmt::format("{}****{}", key.substr(0, 4), key.substr(key.size() - 4));
}

Error AsNoCurrentProfileHint(Error err) {
  // The original error stays as the cause, so Is still finds the sentinel, and a second call would
  // wrap it once more.
  if (err.Is(ErrNoCurrentProfile)) return Error::WithCause(kNoCurrentProfileHint, std::move(err));
  return err;
}

}  // namespace velmora::state
