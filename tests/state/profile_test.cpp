/*
 * Drives the profile store against real files in a temporary home directory. Most tests open a
 * store through GetConfig, which creates a missing config.toml and takes over a legacy
 * config.json, then call the free functions on the returned Config and check the outcome through
 * the same store, a fresh one or the raw file text. Tests of refused changes also compare the file
 * before and after, because a failed call must leave its bytes alone. The last group covers
 * naming, URL and key masking rules, which need no store and so no fixture.
 */
#include "state/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

#include "base/session.h"
#include "state/state_test_util.h"
#include "support/run.h"
#include "support/scoped_env.h"

namespace velmora::state {
namespace {

using testutil::ListDir;
using testutil::ModeOf;
using testutil::ScopedEnv;
using velmora::testing::PathExists;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

// A home directory of its own, the migration messages captured.
class ProfileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearSudo();
    // home_ is only a path at this point and nothing here creates the directory. The first-run and
    // missing-file tests depend on that.
    env_.Set("VELMORA_HOME_DIR", home_);
  }
  // The store's options: the variables set above, the messages captured.
  ProfileStoreOptions Opts() { return {.lookupEnv = base::ProcessEnv, .out = &out_, .err = &err_}; }

  // A failed open is recorded without ending the test and gives null, so a caller that wants to
  // stop there has to assert on the pointer before using it.
  std::shared_ptr<Config> Open() {
    auto cfg = GetConfig(Opts());
    EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    return cfg ? *cfg : nullptr;
  }
  // A store over a file of the given text.
  std::shared_ptr<Config> OpenWith(const std::string& toml) {
    // Creating a directory that already exists is no error, so a test can call this in a loop and
    // replace the file each time. Since the file is there before GetConfig runs, no default
    // profile is added to it.
    std::filesystem::create_directories(home_);
    WriteFile(tomlPath_, toml);
    return Open();
  }
  // Copies the set out of the View callback, so a test can inspect it after View has returned. If
  // View fails, the test is marked failed and the caller gets an empty set.
  ProfileSet Set(Config& cfg) {
    ProfileSet out;
    auto st = cfg.View([&](const ProfileSet& s) {
      out = s;
      return Ok();
    });
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return out;
  }
  static Profile Make(std::string name, std::string url, std::string key = "") {
    Profile p;
    p.Name = std::move(name);
    p.ServerURL = std::move(url);
    p.APIKey = std::move(key);
    return p;
  }

  // Declaration order matters here: home_ is built from dir_, and both file paths are built from
  // home_, so each must come after what it uses.
  TempDir dir_;
  ScopedEnv env_;
  std::string home_ = dir_ / "home";
  std::string tomlPath_ = home_ + "/config.toml";
  std::string jsonPath_ = home_ + "/config.json";
  std::ostringstream out_;
  std::ostringstream err_;
};

// ---- first use and reading ---------------------------------------------------

TEST_F(ProfileStoreTest, FirstRunCreatesDefaultProfile) {
  auto cfg = Open();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->GetConfigLocation(), tomlPath_);
  // Profiles can hold API keys, so neither the directory nor the file may be open to group or
  // others.
  EXPECT_EQ(ModeOf(home_), 0700);
  EXPECT_EQ(ModeOf(tomlPath_), 0600);

  auto current = GetCurrentProfile(*cfg);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(*current, Make("default", kDefaultServerAddress));
  EXPECT_EQ(GetAllProfiles(*cfg)->size(), 1u);
  // Without a legacy file there is nothing to migrate, and creating the default file is silent.
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");

  // It is a real file now: a fresh store reads the same set.
  TomlConfig again(tomlPath_);
  EXPECT_EQ(GetCurrentProfile(again)->ServerURL, kDefaultServerAddress);
}

TEST_F(ProfileStoreTest, ViewOfMissingFileSeesDefaultsWithoutCreating) {
  // Constructing TomlConfig directly skips the creation step in GetConfig. The default profile
  // then comes from the read itself, which must not leave even the home directory behind.
  TomlConfig cfg(tomlPath_);
  auto current = GetCurrentProfile(cfg);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->Name, "default");
  EXPECT_EQ(current->ServerURL, kDefaultServerAddress);
  EXPECT_FALSE(PathExists(home_));
}

TEST_F(ProfileStoreTest, EmptyFileHasNoCurrentProfile) {
  // An existing empty file is not treated like a missing one: it yields zero profiles and no
  // current one, where a missing file yields "default".
  auto cfg = OpenWith("");
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(GetAllProfiles(*cfg)->empty());
  auto current = GetCurrentProfile(*cfg);
  ASSERT_FALSE(current.has_value());
  EXPECT_TRUE(current.error().Is(ErrNoCurrentProfile));
  EXPECT_EQ(current.error().message(), "no profile is currently selected");
  EXPECT_EQ(current.error().cause(), nullptr);  // the sentinel itself, not wrapped

  // The hint swaps the message but still matches the sentinel, so callers can go on testing for
  // it. The sentinel is also recognised beneath a wrapping error, and an unrelated error passes
  // through with its message unchanged.
  Error hint = AsNoCurrentProfileHint(current.error());
  EXPECT_EQ(hint.message(), kNoCurrentProfileHint);
  EXPECT_TRUE(hint.Is(ErrNoCurrentProfile));
  Error wrapped = AsNoCurrentProfileHint(Error::Wrap("context", current.error()));
  EXPECT_EQ(wrapped.message(), kNoCurrentProfileHint);
  Error other = AsNoCurrentProfileHint(Error("something else"));
  EXPECT_EQ(other.message(), "something else");
}

TEST_F(ProfileStoreTest, CurrentProfileMissingFromFile) {
  // A selection that names an absent profile is a different failure from no selection: the message
  // gives both the name and the file to look in.
  auto cfg = OpenWith("current_profile = \"ghost\"\n[profiles.real]\nserver_url = \"https://r\"\n");
  auto current = GetCurrentProfile(*cfg);
  ASSERT_FALSE(current.has_value());
  EXPECT_EQ(current.error().message(),
            "current profile ghost does not exist in config file " + tomlPath_);
}

TEST_F(ProfileStoreTest, ReadsFieldsAndIgnoresUnknownKeys) {
  auto cfg = OpenWith(R"(current_profile = "local"
color = "blue"
[profiles.local]
server_url = "http://localhost:8080"
api_key = "secret"
install_type = "local-docker"
future_field = 3
[profiles.local.local_docker]
path = "/opt/velmora"
other = true
[profiles.bare]
)");
  auto all = GetAllProfiles(*cfg);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  Profile local = Make("local", "http://localhost:8080", "secret");
  local.InstallType = "local-docker";
  // The nested local_docker table fills this field. The "bare" table below has no keys at all and
  // still counts as a profile, with its fields empty.
  local.LocalDocker = LocalDockerConfig{"/opt/velmora"};
  EXPECT_EQ(all->at("local"), local);
  EXPECT_EQ(all->at("bare"), Make("bare", ""));

  // A rewrite drops the unknown keys and keeps the known ones.
  ASSERT_TRUE(SetCurrentProfile(*cfg, "bare").has_value());
  const std::string text = ReadFile(tomlPath_);
  EXPECT_EQ(text.find("color"), std::string::npos);
  EXPECT_EQ(text.find("future_field"), std::string::npos);
  EXPECT_EQ(GetAllProfiles(*cfg)->at("local"), local);
}

TEST_F(ProfileStoreTest, UnreadableFileNamesItself) {
  // The first text is not valid TOML. The other three parse, but hold a number, a string or an
  // array where the store expects another type, and they must fail just the same.
  const std::pair<const char*, const char*> cases[] = {
      {"syntax", "current_profile = \"unterminated\n"},
      {"type", "current_profile = 5\n"},
      {"profile not a table", "[profiles]\nx = \"y\"\n"},
      {"field type", "[profiles.x]\nserver_url = [1]\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Opening does not notice: the file exists and there is no legacy file.
    auto cfg = OpenWith(text);
    ASSERT_TRUE(cfg);
    auto all = GetAllProfiles(*cfg);
    ASSERT_FALSE(all.has_value());
    EXPECT_NE(all.error().message().find(tomlPath_), std::string::npos) << all.error().message();
    // A change has to read the current file first, so it fails with the same error as the listing.
    // Were it to start from an empty set instead, it would overwrite a file the user could still
    // repair by hand.
    auto st = SetCurrentProfile(*cfg, "x");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), all.error().message());
    EXPECT_EQ(ReadFile(tomlPath_), text);
  }
}

// ---- legacy migration ------------------------------------------------------------

TEST_F(ProfileStoreTest, MigratesLegacyFile) {
  std::filesystem::create_directories(home_);
  WriteFile(jsonPath_,
            R"({"server_address": "legacy.example:443", "api_key": "old-key", "extra": 1})");
  auto cfg = Open();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(out_.str(), "Detected config at " + jsonPath_ +
                            ", migrating to new config format\nMigration complete\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(PathExists(jsonPath_));

  ProfileSet set = Set(*cfg);
  EXPECT_EQ(set.CurrentProfile, "migrated");
  EXPECT_EQ(set.Profiles.at("migrated"), Make("migrated", "https://legacy.example:443", "old-key"));
  // There was no config.toml either, so the default profile is created as well; the migrated one
  // is added beside it and becomes current.
  EXPECT_TRUE(set.Profiles.contains("default"));
}

TEST_F(ProfileStoreTest, LegacyFileWithExistingMigratedProfileIsOnlyRemoved) {
  std::filesystem::create_directories(home_);
  WriteFile(tomlPath_,
            "current_profile = \"a\"\n[profiles.a]\nserver_url = \"https://a\"\n"
            "[profiles.migrated]\nserver_url = \"https://kept\"\n");
  WriteFile(jsonPath_, R"({"server_address": "https://new", "api_key": 7})");
  auto cfg = Open();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(out_.str(), "Migration complete\n");
  EXPECT_FALSE(PathExists(jsonPath_));
  ProfileSet set = Set(*cfg);
  EXPECT_EQ(set.CurrentProfile, "a");
  EXPECT_EQ(set.Profiles.at("migrated").ServerURL, "https://kept");
}

TEST_F(ProfileStoreTest, BrokenLegacyFileIsKeptAndWarnedAboutEachTime) {
  std::filesystem::create_directories(home_);
  WriteFile(jsonPath_, "{not json");
  // The first pass starts without config.toml and the second finds the one the first created. Both
  // must warn, because the broken legacy file stays in place, and both must still give a usable
  // store.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Empties the capture so that the second pass checks its own warning and not the one left from
    // the first.
    err_.str("");
    auto cfg = Open();
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(err_.str().starts_with("Warning: failed to parse legacy config " + jsonPath_ +
                                       ": [json.exception.parse_error"))
        << err_.str();
    EXPECT_TRUE(err_.str().ends_with("\n"));
    EXPECT_EQ(out_.str(), "");
    EXPECT_TRUE(PathExists(jsonPath_));
    EXPECT_EQ(GetCurrentProfile(*cfg)->Name, "default");
  }
}

TEST_F(ProfileStoreTest, LegacyProfileThatCannotBeStoredIsKept) {
  std::filesystem::create_directories(home_);
  WriteFile(jsonPath_, "{\"server_address\": \"https://x\", \"api_key\": \"\xff\"}");
  // nlohmann refuses invalid UTF-8 when parsing, so the file counts as broken.
  auto cfg = Open();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(err_.str().starts_with("Warning: failed to parse legacy config ")) << err_.str();
  EXPECT_TRUE(PathExists(jsonPath_));
}

// ---- changes -------------------------------------------------------------------------

TEST_F(ProfileStoreTest, CreateProfileAndSetCurrent) {
  auto cfg = Open();
  ASSERT_TRUE(
      CreateProfileAndSetCurrent(*cfg, Make("prod", "prod.example:9090", "k1")).has_value());
  auto current = GetCurrentProfile(*cfg);
  ASSERT_TRUE(current.has_value());
  // The address was passed as "prod.example:9090"; the scheme is added on the way into the store.
  EXPECT_EQ(*current, Make("prod", "https://prod.example:9090", "k1"));

  struct Case {
    Profile p;
    std::string want;
  };
  const Case cases[] = {
      {Make("", "https://x"), "profile name cannot be empty"},
      {Make("prod", "https://x"), "cannot overwrite existing profile prod"},
  };
  for (const auto& c : cases) {
    // Taken before each attempt, so that each refusal is compared with the file as it stood just
    // then.
    const std::string before = ReadFile(tomlPath_);
    auto st = CreateProfileAndSetCurrent(*cfg, c.p);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(ReadFile(tomlPath_), before);
  }

  // An empty server URL is stored empty.
  ASSERT_TRUE(CreateProfileAndSetCurrent(*cfg, Make("blank", "")).has_value());
  // NormalizeServerURL refuses an empty address, so creating a profile has to let an empty one
  // past that rule.
  EXPECT_EQ(GetCurrentProfile(*cfg)->ServerURL, "");
}

TEST_F(ProfileStoreTest, AwkwardNamesAndValuesRoundTrip) {
  auto cfg = Open();
  // ValidateProfileName would reject this name, but the store accepts it, so the writer must quote
  // and escape whatever it is given. An unquoted dot would split the TOML key in two, and quotes,
  // backslashes, tabs and line breaks would damage or end a plain string.
  Profile p = Make("we.ird \"name\" ü", "http://h:1/path?q=\"x\"", "key\twith\nnewline\\'\"");
  p.InstallType = "local-docker";
  p.LocalDocker = LocalDockerConfig{"C:\\install dir\\velmora"};
  ASSERT_TRUE(CreateProfileAndSetCurrent(*cfg, p).has_value());
  Profile empty = Make("[x]", "https://e");
  empty.LocalDocker = LocalDockerConfig{""};
  ASSERT_TRUE(CreateProfileAndSetCurrent(*cfg, empty).has_value());
  // TOML drops a line break that directly follows the opening quotes of a multi-line string. A
  // writer using that form carelessly would lose the first character of this key.
  const Profile leadingBreak = Make("nl", "https://n", "\nstarts with a line break\r\n");
  ASSERT_TRUE(CreateProfileAndSetCurrent(*cfg, leadingBreak).has_value());

  // A second store on the same path has to read the file, so this checks what was written and not
  // what the first store may remember.
  TomlConfig fresh(tomlPath_);
  auto all = GetAllProfiles(fresh);
  ASSERT_TRUE(all.has_value()) << all.error().message() << "\n" << ReadFile(tomlPath_);
  EXPECT_EQ(all->at(p.Name), p);
  EXPECT_EQ(all->at("[x]"), empty);
  EXPECT_EQ(all->at("nl"), leadingBreak);
}

TEST_F(ProfileStoreTest, ValueThatCannotBeReadBackIsRefused) {
  auto cfg = Open();
  const std::string before = ReadFile(tomlPath_);
  // The byte 0xc3 announces a two-byte UTF-8 character, but 0x28 is not a valid second byte. TOML
  // text must be UTF-8, so writing this key would make the whole file unreadable, other profiles
  // included.
  auto st = CreateProfileAndSetCurrent(*cfg, Make("bad", "https://x", "\xc3\x28"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "cannot write API key of profile \"bad\": not valid UTF-8");
  EXPECT_EQ(ReadFile(tomlPath_), before);
  EXPECT_TRUE(GetAllProfiles(*cfg).has_value());
}

TEST_F(ProfileStoreTest, SetAndDelete) {
  auto cfg = Open();
  ASSERT_TRUE(CreateProfileAndSetCurrent(*cfg, Make("a", "https://a")).has_value());

  auto st = SetCurrentProfile(*cfg, "nope");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "profile nope does not exist");

  st = DeleteProfile(*cfg, "nope");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "profile nope does not exist");

  // Creating "a" also selected it, which is why this delete is refused. It succeeds further down,
  // once "default" has been selected.
  st = DeleteProfile(*cfg, "a");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "cannot delete the current active profile \"a\"; switch to another profile first "
            "with 'velmora profile switch <name>'");

  ASSERT_TRUE(SetCurrentProfile(*cfg, "default").has_value());
  ASSERT_TRUE(DeleteProfile(*cfg, "a").has_value());
  // The call returns a result holding a bool. The dereference matters: testing the result itself
  // would only tell whether the file could be read.
  EXPECT_FALSE(*ProfileExists(*cfg, "a"));
  EXPECT_EQ(GetCurrentProfile(*cfg)->Name, "default");
}

TEST_F(ProfileStoreTest, DeleteAndReselect) {
  struct Case {
    const char* name;
    std::string toml;
    std::string remove;
    std::string wantCurrent;
    bool wantWasCurrent;
  };
  // A profile is usable as a replacement when it has both a server URL and an API key. Here "a"
  // lacks the key and "d" lacks the URL, while "b" and "c" have both.
  const std::string profiles =
      "[profiles.c]\nserver_url = \"https://c\"\napi_key = \"kc\"\n"
      "[profiles.b]\nserver_url = \"https://b\"\napi_key = \"kb\"\n"
      "[profiles.a]\nserver_url = \"https://a\"\n"
      "[profiles.d]\napi_key = \"kd\"\n";
  // In the first case removing "c" skips "a", although it sorts first, and picks "b". In the
  // second only "d" is left, which has no URL, so the selection becomes empty. In the third "a"
  // stays current despite having no key, because removing another profile does not touch the
  // selection.
  const Case cases[] = {
      {"usable profile picked in byte order", "current_profile = \"c\"\n" + profiles, "c", "b",
       true},
      {"nothing usable",
       "current_profile = \"a\"\n[profiles.a]\nserver_url = \"https://a\"\n"
       "[profiles.d]\napi_key = \"kd\"\n",
       "a", "", true},
      {"not the current one", "current_profile = \"a\"\n" + profiles, "b", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = OpenWith(c.toml);
    auto r = DeleteProfileAndReselectCurrent(*cfg, c.remove);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->newCurrent, c.wantCurrent);
    EXPECT_EQ(r->wasCurrent, c.wantWasCurrent);
    ProfileSet set = Set(*cfg);
    EXPECT_EQ(set.CurrentProfile, c.wantCurrent);
    EXPECT_FALSE(set.Profiles.contains(c.remove));
  }

  // This opens the file as the last case left it, with "a", "c" and "d". An unknown name is an
  // error here, not a delete that does nothing.
  auto cfg = Open();
  auto r = DeleteProfileAndReselectCurrent(*cfg, "ghost");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "profile \"ghost\" does not exist");
}

TEST_F(ProfileStoreTest, UpdateProfile) {
  auto cfg = Open();
  ASSERT_TRUE(CreateProfileAndSetCurrent(*cfg, Make("a", "https://a", "k")).has_value());
  // Selecting another profile first makes sure that UpdateProfile finds its target by name and not
  // through the current selection.
  ASSERT_TRUE(SetCurrentProfile(*cfg, "default").has_value());

  std::string seenName;
  ASSERT_TRUE(UpdateProfile(*cfg, "a", [&](Profile& p) {
                seenName = p.Name;
                p.ServerURL = "moved.example:1";  // normalised again when stored
                p.APIKey.clear();
                return Ok();
              }).has_value());
  EXPECT_EQ(seenName, "a");
  EXPECT_EQ(*FindProfile(*cfg, "a"), Make("a", "https://moved.example:1"));

  const std::string before = ReadFile(tomlPath_);
  // The callback works on a profile that is stored only if it returns success. Here it changes the
  // key and then fails, so the edit is dropped, the file stays as it was and the callback's own
  // error reaches the caller.
  auto st = UpdateProfile(*cfg, "a", [](Profile& p) {
    p.APIKey = "never stored";
    return Status(Fail("changed my mind"));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "changed my mind");
  EXPECT_EQ(ReadFile(tomlPath_), before);

  st = UpdateProfile(*cfg, "ghost", [](Profile&) { return Ok(); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "profile \"ghost\" does not exist");
}

TEST_F(ProfileStoreTest, UpdateCurrentProfile) {
  auto cfg = Open();
  ASSERT_TRUE(UpdateCurrentProfile(*cfg, [](Profile& p) {
                p.APIKey = "fresh";
                return Ok();
              }).has_value());
  EXPECT_EQ(GetCurrentProfile(*cfg)->APIKey, "fresh");

  // With nothing selected, the update reports a missing profile with an empty name, whereas
  // GetCurrentProfile returns ErrNoCurrentProfile for the same file.
  for (const std::string& toml : {std::string(""), std::string("current_profile = \"gone\"\n")}) {
    auto c = OpenWith(toml);
    auto st = UpdateCurrentProfile(*c, [](Profile&) { return Ok(); });
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), toml.empty() ? "current profile \"\" does not exist"
                                                 : "current profile \"gone\" does not exist");
  }
}

TEST_F(ProfileStoreTest, FindAndExists) {
  auto cfg = Open();
  EXPECT_EQ(FindProfile(*cfg, "default")->ServerURL, kDefaultServerAddress);
  // The name is quoted and escaped in the message, so x"y appears as "x\"y".
  auto missing = FindProfile(*cfg, "x\"y");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "profile \"x\\\"y\" not found");
  EXPECT_TRUE(*ProfileExists(*cfg, "default"));
  // Names are compared with letter case, so "Default" is a different profile.
  EXPECT_FALSE(*ProfileExists(*cfg, "Default"));

  // The array is never closed, so the file does not parse. All three calls must pass that failure
  // on with the same prefix; in particular, ProfileExists must not answer false when it could not
  // look.
  auto broken = OpenWith("current_profile = [\n");
  for (const auto& err : {FindProfile(*broken, "a").error(), ProfileExists(*broken, "a").error(),
                          GenerateProfileName(*broken).error()}) {
    EXPECT_TRUE(err.message().starts_with("failed to list profiles: ")) << err.message();
  }
}

TEST_F(ProfileStoreTest, GenerateProfileName) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  // The result is the highest numeric suffix plus one, or 1 if there is none. Suffixes compare as
  // numbers, so 10 beats 2 and gives 11. Only plain digits count: "007" is 7 and gives 8, while
  // "+8", "-9" and "3 " are ignored. The last case adds one to the largest signed 64-bit value, so
  // the sum needs an unsigned or wider type.
  const Case cases[] = {
      {{"velmora-2", "velmora-10", "velmora-x1", "velmora-"}, "velmora-11"},
      {{"prod", "velmora-abc"}, "velmora-1"},
      {{"velmora-007", "velmora-+8", "velmora--9", "velmora-3 "}, "velmora-8"},
      {{"velmora-99999999999999999999", "velmora-4"}, "velmora-5"},  // overflow: ignored
      {{"velmora-9223372036854775807"}, "velmora-9223372036854775808"},
  };
  for (const auto& c : cases) {
    std::string toml;
    // The name is quoted because characters such as "+" and a space are not allowed in a bare TOML
    // key. An empty table is enough, as only the names matter.
    for (const auto& n : c.names) toml += "[profiles.\"" + n + "\"]\n";
    auto cfg = OpenWith(toml);
    auto name = GenerateProfileName(*cfg);
    ASSERT_TRUE(name.has_value()) << name.error().message();
    EXPECT_EQ(*name, c.want) << toml;
  }
}

// ---- pure rules ------------------------------------------------------------------------

TEST(ProfileRulesTest, ValidateProfileName) {
  // An empty second value means the name is accepted. Lengths of 64 and 65 sit on either side of
  // the limit. Positions are byte offsets from zero, so the dot in "a.b" is at 1. In "ab\xc3\xa9x"
  // the bad character starts at 2 and is quoted with both its bytes, as half of it would be
  // invalid text; a line break is shown escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"prod", ""},
      {"0-a_b", ""},
      {std::string(64, 'a'), ""},
      {"", "profile name cannot be empty"},
      {std::string(65, 'a'), "profile name must be 64 characters or fewer, got 65"},
      {"Prod", "profile name must start with a lowercase letter or digit, got \"P\""},
      {"-x", "profile name must start with a lowercase letter or digit, got \"-\""},
      {"a.b",
       "profile name may only contain lowercase letters, digits, hyphens, and underscores; "
       "found \".\" at position 1"},
      {"ab\xc3\xa9x",
       "profile name may only contain lowercase letters, digits, hyphens, and underscores; "
       "found \"\xc3\xa9\" at position 2"},
      {"a\nb",
       "profile name may only contain lowercase letters, digits, hyphens, and underscores; "
       "found \"\\n\" at position 1"},
  };
  for (const auto& [name, want] : cases) {
    auto st = ValidateProfileName(name);
    if (want.empty()) {
      EXPECT_TRUE(st.has_value()) << name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << name;
      EXPECT_EQ(st.error().message(), want);
    }
  }
}

TEST(ProfileRulesTest, NormalizeServerURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h:1", "http://h:1"},
      {"https://h", "https://h"},
      {"h:9090", "https://h:9090"},
      {"HTTPS://h", "https://h"},  // a scheme in any letter case, kept in lower case
      {"Http://h:1/P", "http://h:1/P"},
      {"ftp://h", "https://ftp://h"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(*NormalizeServerURL(in), want) << in;
  auto empty = NormalizeServerURL("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "server address cannot be empty");
}

TEST(ProfileRulesTest, MaskAPIKey) {
  // Up to 8 characters the key is hidden entirely, since four shown at each end would give all of
  // it away. From 9 on, both ends show. The middle is four stars for 9 and 16 characters alike, so
  // the mask does not reveal the length.
  const std::pair<std::string, std::string> cases[] = {
      {"", "(not set)"},
      {"a", "****"},
      {"12345678", "****"},
      {"123456789", "1234****6789"},
      {"abcdefghijklmnop", "abcd****mnop"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskAPIKey(in), want) << in;
}

}  // namespace
}  // namespace velmora::state
