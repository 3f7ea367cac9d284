// Precedence of flag, environment, profile and default in the resolver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>

#include "app/root.h"
#include "base/error.h"
#include "base/session.h"
#include "commands/shared/call_context.h"
#include "env/env.h"
#include "state/profile.h"
#include "support/run.h"

namespace velmora::app {
namespace {

using testing::TempDir;

// Gives each test a profile directory of its own and an environment without the three variables
// the resolver reads, so that a test sees only the sources it sets itself.
class Resolve : public ::testing::Test {
 protected:
  // Variables from the developer's shell would otherwise beat the profile file and change the
  // results.
  void SetUp() override {
    setenv("VELMORA_HOME_DIR", home_.path().c_str(), 1);
    for (const char* v : {"VELMORA_PROFILE", "VELMORA_SERVER_URL", "VELMORA_API_KEY"}) unsetenv(v);
  }
  // The other three variables may outlive a test: SourcesByField ends with VELMORA_PROFILE still
  // set to "other". The next SetUp clears them.
  void TearDown() override { unsetenv("VELMORA_HOME_DIR"); }

  // Writes the profile file: current profile "main" plus "other".
  void WriteProfiles(const std::string& current) {
    // The "bare" profile has an empty address and no key, so choosing it supplies neither field.
    // The name in current goes between single quotes, a TOML literal string, and so must not
    // contain one.
    testing::WriteFile(
        home_ / "config.toml",
        "current_profile = '" + current +
            "'\n"
            "[profiles.main]\nserver_url = 'https://main.test:1'\napi_key = 'k-main'\n"
            "[profiles.bare]\nserver_url = ''\n"
            "[profiles.other]\nserver_url = 'https://other.test:2'\napi_key = "
            "'k-other'\n");
  }

  // The resolver over the flag values of flags_ and the process environment.
  ResolvedSettings Resolved() { return resolveConnectionSettings(flags_, env_, std::cerr); }

  TempDir home_;
  // New for each test, since gtest builds a fixture per test, but kept between the rounds of a
  // loop inside one.
  RootFlags flags_;
  env::Env env_;
};

TEST_F(Resolve, DefaultsWhenNothingIsGiven) {
  // A listed profile that gives nothing shows the defaults being reached through a valid file, not
  // through a failed look-up.
  WriteProfiles("bare");
  const ResolvedSettings got = Resolved();
  EXPECT_EQ(got.serverAddress, "https://localhost:9090");
  EXPECT_FALSE(got.serverAddressExplicit);
  EXPECT_EQ(got.serverAddressProfile, "");
  EXPECT_EQ(got.apiKey, "");
}

// Address and key are resolved separately. In "flag server, profile key" the address is the flag's
// while the key is still k-main, and the expected profile is empty because it follows the address
// alone.
TEST_F(Resolve, SourcesByField) {
  struct Case {
    const char* name;
    std::string flagServer, flagKey, envServer, envKey, envProfile;
    std::string wantServer, wantKey;
    std::string wantProfile;  // the profile the address came from, which a failure names
  } cases[] = {
      {"profile only", "", "", "", "", "", "https://main.test:1", "k-main", "main"},
      {"flag server, profile key", "https://flag.test", "", "", "", "", "https://flag.test",
       "k-main", ""},
      {"flag beats env", "https://flag.test", "", "https://env.test", "", "", "https://flag.test",
       "k-main", ""},
      {"env key beats profile", "", "", "", "k-env", "", "https://main.test:1", "k-env", "main"},
      {"flag key beats env", "", "k-flag", "", "k-env", "", "https://main.test:1", "k-flag",
       "main"},
      {"env server", "", "", "https://env.test", "", "", "https://env.test", "k-main", ""},
      {"VELMORA_PROFILE picks another", "", "", "", "", "other", "https://other.test:2", "k-other",
       "other"},
  };
  // Each round sets both flags and all three variables again, so no row inherits a value from the
  // one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteProfiles("main");
    flags_.serverUrlArg = c.flagServer;
    flags_.apiKeyArg = c.flagKey;
    // An empty cell means the variable is absent, not set to an empty string; that other case has
    // its own test, EmptyValuesCountAsAbsent.
    auto set = [](const char* k, const std::string& v) {
      if (v.empty())
        unsetenv(k);
      else
        setenv(k, v.c_str(), 1);
    };
    set("VELMORA_SERVER_URL", c.envServer);
    set("VELMORA_API_KEY", c.envKey);
    set("VELMORA_PROFILE", c.envProfile);
    const ResolvedSettings got = Resolved();
    EXPECT_EQ(got.serverAddress, c.wantServer);
    // Holds for the rows that use a profile too: an address from a profile counts as explicit, and
    // only the built-in default does not.
    EXPECT_TRUE(got.serverAddressExplicit);
    EXPECT_EQ(got.apiKey, c.wantKey);
    EXPECT_EQ(got.serverAddressProfile, c.wantProfile);
  }
}

TEST_F(Resolve, EmptyValuesCountAsAbsent) {
  WriteProfiles("main");
  // Set but empty, which differs from unset for getenv. Neither this nor the empty flag may hide
  // the profile's address.
  setenv("VELMORA_SERVER_URL", "", 1);
  flags_.serverUrlArg = "";
  const ResolvedSettings got = Resolved();
  EXPECT_EQ(got.serverAddress, "https://main.test:1");
}

// Both fall back to the defaults; a file that does not parse also leaves the
// warning the connection step prints before it connects.
TEST_F(Resolve, DanglingCurrentProfileOrBrokenFileFallsBack) {
  // Each pair is the file's content and the start of the expected warning. In the second, "this"
  // fills columns 1 to 4 and a space column 5, so the "i" at column 6 stands where the parser
  // needs an equals sign.
  const std::pair<std::string, std::string> cases[] = {
      {"current_profile = 'gone'\n[profiles.main]\nserver_url = 'https://m'\n", ""},
      {"this is = = not toml", "Warning: ignoring profile file " + home_ / "config.toml" +
                                   ": failed to parse " + home_ / "config.toml" +
                                   " at line 1, column 6: "},
  };
  for (const auto& [content, warning] : cases) {
    testing::WriteFile(home_ / "config.toml", content);
    ::testing::internal::CaptureStderr();
    const ResolvedSettings got = Resolved();
    // The resolver is handed std::cerr, yet the warning must travel in the settings and not be
    // printed here.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(got.serverAddress, "https://localhost:9090");
    EXPECT_FALSE(got.serverAddressExplicit);
    EXPECT_TRUE(got.profileWarning.starts_with(warning)) << got.profileWarning;
    // Needed beside the prefix check, because every string starts with an empty one: an unexpected
    // warning in the first case would pass the line above.
    EXPECT_EQ(got.profileWarning.empty(), warning.empty());
  }
}

// The missing-key error speaks of the profile file's current profile as the
// settings were resolved from it, whatever VELMORA_PROFILE picked.
TEST_F(Resolve, MissingKeyWordsTheCurrentProfile) {
  // The wording that blames no particular profile, expected when the current profile has a key but
  // another was chosen, and when the store cannot be opened.
  const std::string general =
      "API key is required: create a profile with 'velmora profile create <name> --url <url> "
      "--api-key <key>', switch to one with 'velmora profile switch <name>', or set --api-key / "
      "the VELMORA_API_KEY environment variable";
  // In the second row VELMORA_PROFILE picks "bare", which has no key, while the current profile
  // "main" has one. Saying that "main" lacks a key would be false, so the general text is due.
  const struct Case {
    const char* name;
    std::string toml, envProfile, want;
  } cases[] = {
      {"current without key",
       "current_profile = 'main'\n[profiles.main]\nserver_url = 'https://a:1'\n", "",
       "the current profile \"main\" has no API key: add one with 'velmora profile update main "
       "--api-key <key>', create a new profile with 'velmora profile create <name> --url <url> "
       "--api-key <key>', or pass --api-key / set VELMORA_API_KEY"},
      {"chosen profile without key, current with one",
       "current_profile = 'main'\n[profiles.main]\napi_key = 'k'\n[profiles.bare]\nserver_url = "
       "''\n",
       "bare", general},
      {"nothing selected", "current_profile = ''\n[profiles.main]\nserver_url = 'https://a:1'\n",
       "", std::string(state::kNoCurrentProfileHint)},
      {"current not listed",
       "current_profile = 'gone'\n[profiles.main]\nserver_url = 'https://a:1'\n", "",
       "api key is required and the current profile could not be read: current profile gone does "
       "not exist in config file " +
           home_ / "config.toml"},
      {"file that does not parse", "this is = = not toml", "",
       "api key is required and the current profile could not be read: failed to parse " +
           home_ / "config.toml" + " at line 1, column 6: "},
  };
  for (const auto& c : cases) {
    testing::WriteFile(home_ / "config.toml", c.toml);
    if (!c.envProfile.empty()) setenv("VELMORA_PROFILE", c.envProfile.c_str(), 1);
    ::testing::internal::CaptureStderr();
    const ResolvedSettings got = Resolved();
    (void)::testing::internal::GetCapturedStderr();
    // Removed before the error is made, so the message cannot depend on the variable, and the next
    // row starts without a chosen profile.
    unsetenv("VELMORA_PROFILE");
    EXPECT_EQ(got.apiKey, "") << c.name;
    const Error err = commands::shared::MissingAPIKeyError(got);
    // Only the start is compared, since the last row's text stops where the parser's own detail
    // begins.
    EXPECT_TRUE(err.message().starts_with(c.want)) << c.name << ": " << err.message();
    // The error must match ErrNoCurrentProfile in the "nothing selected" row and in no other; a
    // current profile that is named but not listed is a different failure.
    EXPECT_EQ(err.Is(state::ErrNoCurrentProfile), c.want == state::kNoCurrentProfileHint) << c.name;
  }

  // A profile store that cannot be opened at all.
  testing::WriteFile(home_ / "file", "");
  // A regular file stands where a directory is needed, so the path cannot be opened whatever
  // rights the test's user has.
  setenv("VELMORA_HOME_DIR", (home_ / "file/sub").c_str(), 1);
  ::testing::internal::CaptureStderr();
  const ResolvedSettings got = Resolved();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(commands::shared::MissingAPIKeyError(got).message(), general);
}

// Runs a whole command line inside the test process, with string streams in place of the real
// output and error.
TEST(RunInProcess, HandlerFailureEndsWithErrorLine) {
  std::ostringstream out, err;
  // An unknown flag fails before any handler; the usage precedes the error.
  EXPECT_EQ(app::Run({"version", "--nope"}, {nullptr, &out, &err}), 1);
  // The leading line break checks that the error has a line to itself, and ends_with that nothing
  // follows it; the usage found below must therefore come before it.
  EXPECT_TRUE(err.str().ends_with("\nError: unknown flag: --nope\n")) << err.str();
  EXPECT_NE(err.str().find("Usage:\n  velmora version [flags]"), std::string::npos);
}

}  // namespace
}  // namespace velmora::app
