// The lifecycle's own steps: the removal path guard, the helper container,
// the install directory removal and its scaffolding, the environment-file
// backfill and the image switch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/http_fixture.h"
#include "fakes/recording_logger.h"
#include "host/executor.h"
#include "install/compose_reconcile.h"
#include "install/cosign.h"
#include "install/docker.h"
#include "install/install_test_util.h"
#include "install/manager.h"
#include "install/steps.h"
#include "state/install_config.h"
#include "support/env_lookup.h"

namespace velmora::install {
namespace {

namespace fs = std::filesystem;
using velmora::testing::PathExists;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

// Puts a line feed after each entry, so two logs can be compared as single strings and a mismatch
// prints one entry per line. An empty vector gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// The decision rests on the cleaned path, while the message quotes the path as it was passed.
// "/a/b/../.." cleans to "/" and is unsafe; "/home/alice/.." cleans to "/home", a single
// component, and is refused as top-level. "/home//alice/./installs/x" has a deeper cleaned form
// and is accepted.
TEST(ValidateRemovablePath, RefusesWhatCleansToTheTopOrIsNotAbsolute) {
  struct Case {
    std::string path;
    std::string err;  // empty: accepted
  } cases[] = {
      {"", "refusing to remove unsafe path: \"\""},
      {"/", "refusing to remove unsafe path: \"/\""},
      {"//", "refusing to remove unsafe path: \"//\""},
      {"/a/..", "refusing to remove unsafe path: \"/a/..\""},
      {"/a/b/../..", "refusing to remove unsafe path: \"/a/b/../..\""},
      {"relative/dir", "refusing to remove unsafe path: \"relative/dir\""},
      {".", "refusing to remove unsafe path: \".\""},
      {"..", "refusing to remove unsafe path: \"..\""},
      {"/home", "refusing to remove top-level path: \"/home\""},
      {"/home/", "refusing to remove top-level path: \"/home/\""},
      {"/home/alice/..", "refusing to remove top-level path: \"/home/alice/..\""},
      {"/a/./b/..", "refusing to remove top-level path: \"/a/./b/..\""},
      {"/home/alice", ""},
      {"/home/alice/installs/x", ""},
      {"/home/alice/installs/x/", ""},
      {"/home//alice/./installs/x", ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateRemovablePath(c.path);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not touched
      // on a successful status.
      EXPECT_TRUE(st) << c.path << ": " << st.error().message();
    } else {
      // Must be an ASSERT: the next line reads the error, which exists only when the status
      // failed.
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().message(), c.err) << c.path;
    }
  }
}

// A temporary directory holding the fakes' state file and call log, the environment changes that
// bring the fakes in, and an executor. Members are destroyed in reverse order, so env goes before
// dir, the directory the fakes were pointed at. ex is initialised before the constructor body
// runs.
struct Fakes {
  TempDir dir;
  velmora::testing::ScopedEnv env;
  std::shared_ptr<host::Executor> ex = host::NewExecutor(true, base::ProcessEnv, net::Context());
  Fakes() {
    testutil::UseFakes(env, dir.path());
    // Both Docker variables are cleared so that a setting in the shell running the tests cannot
    // reach the code under test.
    env.Unset("DOCKER_HOST");
    env.Unset("DOCKER_CONTEXT");
  }
  // Replaces the whole state file. Each line is a key=value order to the fakes, such as
  // "run=fail"; an empty string gives no orders.
  void State(const std::string& s) { WriteFile(dir / "state", s); }
  // A log that does not exist yet counts as no calls, so a test can compare with "" to show that
  // no fake program ran.
  std::string Calls() const {
    return PathExists(dir / "calls.log") ? ReadFile(dir / "calls.log") : "";
  }
};

// The docker line of one helper run removing <parent>/<base>.
std::string helperRun(const std::string& parent, const std::string& image,
                      const std::string& base) {
  // The parent is mounted rather than the directory itself, because a mount point cannot be
  // removed from inside the container. Removing /x/alpha therefore mounts /x as /target and
  // deletes /target/alpha. The "--" keeps a base that begins with a dash from being read as an
  // option.
  return "docker run --rm --user 0 -v " + parent + ":/target --entrypoint rm " + image +
         " -rf -- /target/" + base + "\n";
}

// The choice of a second image hangs on why the first run failed. Exit status 127, rm not found in
// the image, leads on to the fallback image; 125, where docker itself could not run the container,
// does not, since another image would fail in the same way. When the fallback is already the image
// in use, a 127 is final and is reported with that image's name.
TEST(RemovePathViaContainer, ServerImageThenAlpineOnlyWhenRmIsMissing) {
  const std::string alpine = kHelperFallbackImage;
  struct Case {
    std::string name, state, image;
    std::vector<std::string> images;  // the images run, in order
    std::string err;                  // empty: removed
  } cases[] = {
      {"server image", "", "r/server:1", {"r/server:1"}, ""},
      {"no image given", "", "", {alpine}, ""},
      {"server image without rm",
       "run_no_rm=r/server:1\n",
       "r/server:1",
       {"r/server:1", alpine},
       ""},
      {"daemon unreachable",
       "run=fail\n",
       "r/server:1",
       {"r/server:1"},
       "helper cleanup container failed (image \"r/server:1\"): command failed: exit status 125"},
      {"fallback fails too",
       "run_no_rm=" + alpine + "\n",
       "",
       {alpine},
       "helper cleanup container failed (image \"" + alpine +
           "\"): command failed: exit status 127"},
  };
  for (const auto& c : cases) {
    // New fakes for each case, so the call log starts out empty and can be compared in full.
    Fakes f;
    f.State(c.state);
    TempDir root;
    std::string target = root / "installs/local-docker/alpha";
    // A nested tree makes the removal recursive, and the file in it shows afterwards whether a
    // failed run left the data alone.
    fs::create_directories(target + "/data/db");
    WriteFile(target + "/data/db/PG_VERSION", "16\n");
    fakes::RecordingLogger log;
    // The trailing slash is deliberate: it has to be dropped before the path is split, or the base
    // would be empty and the helper would be told to delete /target/ itself, the whole parent.
    auto st = RemovePathViaContainer(*f.ex, target + "/", c.image, &log);
    std::string want;
    for (const auto& image : c.images)
      want += helperRun(root / "installs/local-docker", image, "alpha");
    // Comparing the full log also proves that no further container ran after the expected ones.
    EXPECT_EQ(f.Calls(), want) << c.name;
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_FALSE(PathExists(target)) << c.name;
      // The parent was mounted into the container, so check that it outlived the removal of its
      // child.
      EXPECT_TRUE(PathExists(root / "installs/local-docker")) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
      EXPECT_TRUE(PathExists(target + "/data/db/PG_VERSION")) << c.name;
    }
  }
}

// The helper's rm cannot be told to stay on one file system, so nothing may
// be mounted below the target.
TEST(MountPointsBelow, OnlyStrictlyBelowTheDirectory) {
  // Lines in the format of /proc/self/mountinfo, where the fifth field is the mount point and a
  // space is written as the octal escape \040. The table holds the directory itself, two mounts
  // below it, a sibling whose name merely starts the same, and a line with too few fields, which
  // has to be skipped.
  const std::string table =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "40 22 8:1 / /srv/i/installs/local-docker/alpha rw - ext4 /dev/sda1 rw\n"
      "41 40 8:2 / /srv/i/installs/local-docker/alpha/data rw - ext4 /dev/sda2 rw\n"
      "42 22 8:3 / /srv/i/installs/local-docker/alpha2 rw - ext4 /dev/sda3 rw\n"
      "43 40 0:50 /x /srv/i/installs/local-docker/alpha/my\\040disk rw - tmpfs t rw\n"
      "garbage\n";
  // The directory's own mount is not reported, and "alpha2" is not below "alpha" although the text
  // is a prefix. The escape is decoded, so the result holds "my disk" with a real space.
  EXPECT_EQ(mountPointsBelow("/srv/i/installs/local-docker/alpha", table),
            (std::vector<std::string>{"/srv/i/installs/local-docker/alpha/data",
                                      "/srv/i/installs/local-docker/alpha/my disk"}));
  // A directory that is itself a mount point but has nothing mounted under it gives an empty list.
  EXPECT_TRUE(mountPointsBelow("/srv/i/installs/local-docker/alpha2", table).empty());
  EXPECT_TRUE(mountPointsBelow("/srv/i/installs/local-docker/beta", table).empty());
  // This process's own table is readable.
  auto own = mountPointsBelow("/proc/self/fdinfo");
  ASSERT_TRUE(own) << own.error().message();
}

// "/" and the relative path are refused as unsafe, "/home" as top-level, so the check below
// compares just the start that both messages share.
TEST(RemovePathViaContainer, GuardRunsFirst) {
  Fakes f;
  fakes::RecordingLogger log;
  for (std::string p : {"/", "/home", "rel/x"}) {
    auto st = RemovePathViaContainer(*f.ex, p, "r/server:1", &log);
    ASSERT_FALSE(st) << p;
    EXPECT_TRUE(st.error().message().starts_with("refusing to remove ")) << st.error().message();
  }
  // The empty log shows that the refusals came before docker was called.
  EXPECT_EQ(f.Calls(), "");
}

// An install directory the current user may remove: no escalation, then the
// empty scaffolding above it goes, up to the home directory.
TEST(RemoveInstallDir, RemovesDirectlyThenTheEmptyScaffolding) {
  struct Case {
    std::string name;
    bool otherInstall;   // a second installation stays under local-docker
    bool homeIsDefault;  // the CLI home is the directory above installs
    std::vector<std::string> info;
  };
  // Shared by the cases because their expected messages contain its path; the loop therefore has
  // to clear home after each case.
  TempDir root;
  std::string home = root / "home";
  std::string dir = home + "/installs/local-docker/alpha";
  // After the removal the step climbs from local-docker towards home. With nothing else installed
  // it removes local-docker and installs and stops at the CLI home; a second installation ends the
  // climb at the first directory, so installs is not even mentioned. When the CLI home is
  // elsewhere, home is treated as one more empty directory and is removed too.
  const Case cases[] = {
      {"last installation",
       false,
       true,
       {"Removing install directory " + dir + "...",
        "Removed empty install scaffolding: " + home + "/installs/local-docker",
        "Removed empty install scaffolding: " + home + "/installs",
        "Leaving Velmora home directory in place: " + home}},
      {"another installation left",
       true,
       true,
       {"Removing install directory " + dir + "...",
        "Leaving " + home +
            "/installs/local-docker in place (not empty or not removable): directory not empty"}},
      {"home elsewhere",
       false,
       false,
       {"Removing install directory " + dir + "...",
        "Removed empty install scaffolding: " + home + "/installs/local-docker",
        "Removed empty install scaffolding: " + home + "/installs",
        "Removed empty install scaffolding: " + home}},
  };
  for (const auto& c : cases) {
    Fakes f;

    fs::create_directories(dir + "/data/db");
    WriteFile(dir + "/.env", "A=1\n");
    if (c.otherInstall) fs::create_directories(home + "/installs/local-docker/beta");
    fakes::RecordingLogger log;
    // The client's home comes from the environment the step is handed, not the process's.
    base::EnvLookup env = velmora::testing::FixedEnv(
        {{"VELMORA_HOME_DIR", c.homeIsDefault ? home : root / "other-home"}});
    auto ex = std::make_shared<host::HostExecutor>(true, false, state::InvokingUser{}, env,
                                                   net::Context());
    // The lookup is handed over twice, inside the executor and directly to the step, so both see
    // the same VELMORA_HOME_DIR.
    step_RemoveInstallDir step(dir, "r/server:1", "alpha", ex, env);
    ASSERT_TRUE(step.Run(log)) << c.name << joined(log.Lines());
    EXPECT_EQ(joined(log.Of("info")), joined(c.info)) << c.name;
    EXPECT_EQ(log.Of("success"), std::vector<std::string>{"Install directory removed: " + dir});
    EXPECT_FALSE(PathExists(dir)) << c.name;
    // Home survives for either of two reasons: it is the CLI home, or beta keeps the directories
    // below it from being empty. In the third case neither holds and it is gone.
    EXPECT_EQ(PathExists(home), c.homeIsDefault || c.otherInstall) << c.name;
    EXPECT_EQ(PathExists(home + "/installs/local-docker/beta"), c.otherInstall) << c.name;
    // A sudo or docker line here would mean that the step escalated although the plain removal was
    // enough.
    EXPECT_EQ(f.Calls(), "") << c.name;
    // Without this, beta from the second case would still be there in the third and keep
    // local-docker from being empty.
    fs::remove_all(home);
  }
}

// When the user's own rm is denied, the privileged routes (sudo, the helper
// container) only remove an install directory whose base is the CLI home.
TEST(RemoveInstallDir, PrivilegedRoutesOnlyBelowTheCLIHome) {
  struct Case {
    std::string name;
    std::string home;   // VELMORA_HOME_DIR, below the test's directory
    std::string base;   // the install directory's <base>, likewise
    bool sudo;          // sudo is there; else the helper container is tried
    std::string calls;  // the privileged run, "" when refused
  };
  TempDir root;
  const std::string home = root / "home";
  // The slash binds tighter than the plus, so the base is joined to root first and the fixed tail
  // is appended to the result: "home" gives <root>/home/installs/local-docker/alpha.
  auto dirOf = [&](const std::string& base) {
    return root / base + "/installs/local-docker/alpha";
  };
  // Home has to exist as a real directory before the link is used, since the link case depends on
  // both names resolving to the same place.
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(home.c_str(), (root / "home-link").c_str()), 0);
  // In the link case the variable says home-link while the install directory is spelled with home,
  // so comparing the two as text would wrongly refuse it. The expected command still carries the
  // path as given. sudo's rm gets --one-file-system, which the helper's rm does not.
  const Case cases[] = {
      {"sudo below the home", "home", "home", true,
       "sudo rm -rf --one-file-system -- " + dirOf("home") + "\n"},
      {"sudo below the home named through a link", "home-link", "home", true,
       "sudo rm -rf --one-file-system -- " + dirOf("home") + "\n"},
      {"sudo elsewhere", "home", "elsewhere", true, ""},
      {"helper container below the home", "home", "home", false,
       helperRun(home + "/installs/local-docker", "r/server:1", "alpha")},
      {"helper container elsewhere", "home", "elsewhere", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    // The user's rm is denied while the directory is there.
    const std::string denied = f.dir / "denied";
    fs::create_directories(denied);
    // The loop leaves the last argument, the path to remove, in $last. While that path exists the
    // script prints rm's permission error and exits 1; once it is gone it exits 0. It is named
    // env, so it answers commands that are started through env.
    WriteFile(denied + "/env",
              "#!/bin/sh\nfor last; do :; done\n[ -e \"$last\" ] || exit 0\n"
              "echo \"rm: cannot remove '$last/data': Permission denied\" >&2\nexit 1\n");
    ::chmod((denied + "/env").c_str(), 0755);
    // Set after Fakes has been built, so the denying script comes first and what was on PATH until
    // then can still be found behind it.
    f.env.Set("PATH", denied + ":" + std::getenv("PATH"));
    f.env.Set("VELMORA_HOME_DIR", root / c.home);
    const std::string dir = dirOf(c.base);
    fs::create_directories(dir + "/data");
    fakes::RecordingLogger log;
    // The first argument forbids sudo, hence the negation: a case without sudo has to take the
    // helper container route.
    auto ex = std::make_shared<host::HostExecutor>(!c.sudo, false, state::InvokingUser{},
                                                   base::ProcessEnv, net::Context());
    step_RemoveInstallDir step(dir, "r/server:1", "alpha", ex, base::ProcessEnv);
    auto st = step.Run(log);
    // Compared before the outcome is looked at: a refused case must not have started any
    // privileged program, not merely have failed.
    EXPECT_EQ(f.Calls(), c.calls);
    if (c.calls.empty()) {
      ASSERT_FALSE(st);
      // The base named in the last part is the install directory without its
      // /installs/local-docker/alpha tail. That is the path compared with the CLI home.
      EXPECT_EQ(st.error().message(),
                "cannot remove install directory " + dir +
                    " with elevated privileges: refusing to remove install directory " + dir +
                    " with elevated privileges: " + root / c.base +
                    " is not the Velmora home directory");
      EXPECT_TRUE(PathExists(dir + "/data"));
    } else {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_FALSE(PathExists(dir));
    }
  }
}

// Gives each test its own directory with the .env file and the install record side by side, plus
// an executor that may not use sudo. Tests write the files they need; nothing is created up front.
class EnvFileSteps : public ::testing::Test {
 protected:
  std::string Env() { return dir / ".env"; }
  std::string Record() { return ReadFile(dir / "install-config.json"); }
  // Writes a record of schema version 1 with the given image. A failed ASSERT in here leaves only
  // this helper and not the calling test, though the test is still marked as failed.
  void WriteRecord(const std::string& image) {
    state::installconfig::InstallConfig rec;
    rec.SchemaVersion = 1;
    rec.VelmoraImage = image;
    ASSERT_TRUE(state::installconfig::WriteInstallConfig(dir.path(), rec));
  }
  TempDir dir;
  std::shared_ptr<host::Executor> ex = std::make_shared<host::HostExecutor>(
      true, false, state::InvokingUser{}, base::ProcessEnv, net::Context());
};

// A name counts as defined when a line assigns it, with or without export, with spaces around it,
// with a CRLF ending, and even with an empty value. A commented line does not count. Existing text
// is kept byte for byte and the missing defaults go to the end.
TEST_F(EnvFileSteps, BackfillAppendsOnlyMissingDefaultsAfterTheComment) {
  // Starts with a line feed so that a blank line sets the block apart. A file whose last line is
  // unterminated gets one more first: "VELMORA_IMAGE=r/a:1" is completed, then the blank line and
  // the comment follow.
  const std::string tail = "\n# Added by `velmora system upgrade` to backfill required defaults\n";
  const std::string java =
      "JAVA_TOOL_OPTIONS=-XX:MaxRAMPercentage=70 -XX:InitialRAMPercentage=25\n";
  const std::string ooxml = "VELMORA_OOXML_LIMITS_JSON=\n";
  struct Case {
    std::string name, before, after, success;
  } cases[] = {
      {"predates both, no final line feed", "VELMORA_IMAGE=r/a:1",
       "VELMORA_IMAGE=r/a:1\n" + tail + java + ooxml,
       "Backfilled missing .env defaults: [JAVA_TOOL_OPTIONS VELMORA_OOXML_LIMITS_JSON]"},
      {"export line keeps its value", "export JAVA_TOOL_OPTIONS=-Xmx1g\n",
       "export JAVA_TOOL_OPTIONS=-Xmx1g\n" + tail + ooxml,
       "Backfilled missing .env defaults: [VELMORA_OOXML_LIMITS_JSON]"},
      {"commented line is no definition",
       "# JAVA_TOOL_OPTIONS=-Xmx1g\nVELMORA_OOXML_LIMITS_JSON={}\n",
       "# JAVA_TOOL_OPTIONS=-Xmx1g\nVELMORA_OOXML_LIMITS_JSON={}\n" + tail + java,
       "Backfilled missing .env defaults: [JAVA_TOOL_OPTIONS]"},
      {"CRLF lines count and stay", "A=1\r\nVELMORA_OOXML_LIMITS_JSON=\r\n",
       "A=1\r\nVELMORA_OOXML_LIMITS_JSON=\r\n" + tail + java,
       "Backfilled missing .env defaults: [JAVA_TOOL_OPTIONS]"},
      {"nothing missing", "JAVA_TOOL_OPTIONS=x\r\n  VELMORA_OOXML_LIMITS_JSON = ",
       "JAVA_TOOL_OPTIONS=x\r\n  VELMORA_OOXML_LIMITS_JSON = ",
       "Environment file already has all required defaults"},
  };
  for (const auto& c : cases) {
    WriteFile(Env(), c.before);
    ::chmod(Env().c_str(), 0640);
    // The second pass reads what the first one wrote. Its own lines must count as definitions, or
    // each upgrade would append the block again.
    for (int run = 0; run < 2; ++run) {
      fakes::RecordingLogger log;
      step_ReconcileEnvFile step(dir.path(), RequiredEnvDefaults(), ex);
      ASSERT_TRUE(step.Run(log)) << c.name;
      EXPECT_EQ(ReadFile(Env()), c.after) << c.name;
      // Running again adds nothing.
      EXPECT_EQ(log.Of("success").back(),
                run == 0 ? c.success : "Environment file already has all required defaults")
          << c.name;
    }
    // The mode was set to 0640 before the first run; adding lines must not widen or narrow it.
    struct stat st {};
    ::stat(Env().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << c.name;
  }
}

TEST_F(EnvFileSteps, BackfillWithoutEnvFileWarnsAndSucceeds) {
  fakes::RecordingLogger log;
  step_ReconcileEnvFile step(dir.path(), RequiredEnvDefaults(), ex);
  ASSERT_TRUE(step.Run(log));
  // The whole log is compared, so the warning is also shown to be the single message, with no
  // success line after it.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"warning: No .env found at " + Env() +
                                                  "; skipping default-env reconciliation"});
  EXPECT_FALSE(PathExists(Env()));
}

// The image line is replaced as a whole: a carriage return or an export prefix on it is lost, and
// it ends in a plain line feed. Other lines keep their endings. A commented image line is not a
// match, so a new line is appended after the unterminated comment has been completed.
TEST_F(EnvFileSteps, ImageSwitchRewritesTheImageLineAndTheRecord) {
  struct Case {
    std::string name, before, after;
  } cases[] = {
      {"CRLF image line", "A=1\r\nVELMORA_IMAGE=r/old:1\r\nB=2\r\n",
       "A=1\r\nVELMORA_IMAGE=r/new:2\nB=2\r\n"},
      {"last line without line feed", "A=1\nVELMORA_IMAGE=r/old:1", "A=1\nVELMORA_IMAGE=r/new:2\n"},
      {"export line", "export VELMORA_IMAGE=r/old:1\n", "VELMORA_IMAGE=r/new:2\n"},
      {"no image line gains one", "A=1\n# VELMORA_IMAGE=r/old:1",
       "A=1\n# VELMORA_IMAGE=r/old:1\nVELMORA_IMAGE=r/new:2\n"},
  };
  for (const auto& c : cases) {
    // Puts the old image back for each case; otherwise the previous case's r/new:2 would satisfy
    // the record check without anything being written.
    WriteRecord("r/old:1");
    WriteFile(Env(), c.before);
    fakes::RecordingLogger log;
    step_UpdateImage step(dir.path(), "r/new:2", ex);
    ASSERT_TRUE(step.Run(log)) << c.name << joined(log.Lines());
    EXPECT_EQ(ReadFile(Env()), c.after) << c.name;
    EXPECT_NE(Record().find("\"velmora_image\": \"r/new:2\""), std::string::npos) << c.name;
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"info: Updating image to r/new:2...",
                                                     "success: Image updated to r/new:2"}))
        << c.name;
  }
}

// The .env file is dealt with before the record, so a failure there leaves the record naming the
// image that is still in use.
TEST_F(EnvFileSteps, ImageSwitchFailsWithoutEnvFileAndLeavesTheRecord) {
  WriteRecord("r/old:1");
  fakes::RecordingLogger log;
  step_UpdateImage step(dir.path(), "r/new:2", ex);
  auto st = step.Run(log);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to read .env: ")) << st.error().message();
  EXPECT_EQ(log.Of("error").size(), 1u);
  EXPECT_TRUE(log.Of("error")[0].starts_with("Failed to read .env: "));
  EXPECT_NE(Record().find("\"velmora_image\": \"r/old:1\""), std::string::npos);
}

// The migration before an upgrade: a current record is left alone; an old one
// is raised under the store's lock and written back, or left as it was.
TEST(EnsureLatest, MigratesOldRecordsInPlace) {
  namespace ic = state::installconfig;
  TempDir dir;
  // A reference to the registry itself, not a copy, so the entry added below is seen by
  // EnsureLatest and has to be taken out again. Keys are the schema version a migration starts
  // from.
  auto& registry = ic::migrations();
  // The first half of the test needs version 0 to have no migration, and the erase further down
  // must not drop a real one.
  ASSERT_EQ(registry.count(0), 0u);
  VelmoraManager m;
  m.installDir = dir.path();

  ic::InstallConfig old;
  old.SchemaVersion = 0;
  old.VelmoraImage = "r/old:1";
  ASSERT_TRUE(ic::WriteInstallConfig(dir.path(), old));
  m.cfg = old;
  const std::string before = ReadFile(dir / "install-config.json");
  auto st = m.EnsureLatest();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no migration from schema version 0");
  // Byte for byte the same: a migration that cannot be completed must not touch the record.
  EXPECT_EQ(ReadFile(dir / "install-config.json"), before);

  // Sets a second field besides the version, so the test can tell a migration that ran from a mere
  // change of number.
  registry[0] = [](ic::InstallConfig& rec) -> Status {
    rec.SchemaVersion = 1;
    rec.InstallType = "local-docker";
    return Ok();
  };
  st = m.EnsureLatest();
  // Removed before the result is asserted, since a failing ASSERT would leave the test at once and
  // the entry would stay for later tests in this process.
  registry.erase(0);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(m.cfg.SchemaVersion, 1);
  EXPECT_EQ(m.cfg.InstallType, "local-docker");
  auto rec = ic::ReadInstallConfig(dir.path());
  ASSERT_TRUE(rec);
  // Memory and disk have to agree after the migration; later plans read the manager's copy.
  EXPECT_EQ(*rec, m.cfg);
  EXPECT_NE(ReadFile(dir / "install-config.json").find("\n  \"schema_version\": 1,"),
            std::string::npos);

  // Current: nothing is read or written, not even a missing record.
  fs::remove(dir / "install-config.json");
  EXPECT_TRUE(m.EnsureLatest());
  EXPECT_FALSE(PathExists(dir / "install-config.json"));
}

std::vector<std::string> stepNames(const Steps& steps) {
  std::vector<std::string> names;
  for (const auto& s : steps) names.push_back(s->GetName());
  return names;
}

// Finds the first step with the name and casts it to the type. The result is null when no step has
// that name or when it has another type, and it points into the list, so it is valid only as long
// as the list keeps the step.
template <class T>
T* stepOf(const Steps& steps, const std::string& name) {
  for (const auto& s : steps) {
    if (s->GetName() == name) return dynamic_cast<T*>(s.get());
  }
  return nullptr;
}

// What each plan holds, in order, and with which values.
TEST(ManagerPlans, StepsInOrder) {
  TempDir home;
  velmora::testing::ScopedEnv env;
  env.Set("VELMORA_HOME_DIR", home.path());
  // Keeps a proxy configured on the test machine from catching the requests to the local server;
  // both spellings are set because programs differ in which one they read.
  env.Set("no_proxy", "127.0.0.1,localhost");
  env.Set("NO_PROXY", "127.0.0.1,localhost");
  fakes::HttpFixture ready(fakes::HttpFixture::Reply(200, "OK", "ok"));
  int closedPort = 0;
  {
    // Listens just long enough to be given a port. When the block ends the fixture is destroyed,
    // which leaves a port number that nobody answers on.
    fakes::HttpFixture gone("");
    closedPort = gone.port();
  }
  VelmoraManager m;
  m.installDir = home / "installs/local-docker/alpha";
  m.profileName = "alpha";
  m.cfg.SchemaVersion = 1;
  m.cfg.VelmoraImage = "r/img:1";
  m.cfg.TLSMode = "disabled";
  m.dockerInstance = NewDockerPackage(net::Context());
  m.cosignInstance = NewCosignPackage({.env = base::ProcessEnv}, net::Context());
  m.ex = std::make_shared<host::HostExecutor>(true, false, state::InvokingUser{}, base::ProcessEnv,
                                              net::Context());

  auto start = m.Start();
  ASSERT_TRUE(start);
  EXPECT_EQ(stepNames(*start),
            (std::vector<std::string>{"Verify Docker Access", "Start Services"}));
  auto stop = m.Stop();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stepNames(*stop), (std::vector<std::string>{"Verify Docker Access", "Stop Services"}));
  // Stop and uninstall share a step, and this flag is the difference: stopping keeps the data
  // volumes, uninstalling deletes them.
  EXPECT_FALSE(stepOf<step_ComposeDown>(*stop, "Stop Services")->RemoveVolumes);
  auto uninstall = m.Uninstall();
  ASSERT_TRUE(uninstall);
  EXPECT_EQ(stepNames(*uninstall),
            (std::vector<std::string>{"Verify Docker Access", "Stop Services", "Delete CLI Profile",
                                      "Remove Install Directory"}));
  EXPECT_TRUE(stepOf<step_ComposeDown>(*uninstall, "Stop Services")->RemoveVolumes);
  // The recorded image is handed on because the helper container is started from it when the
  // directory cannot be removed directly.
  EXPECT_EQ(stepOf<step_RemoveInstallDir>(*uninstall, "Remove Install Directory")->Image,
            "r/img:1");

  const std::vector<std::string> upgradeSteps = {"Verify Docker Access",
                                                 "Verify Image",
                                                 "Reconcile Compose Environment",
                                                 "Reconcile Compose Scratch Storage",
                                                 "Reconcile Compose Healthcheck",
                                                 "Reconcile Environment File",
                                                 "Start Services",
                                                 "Wait For Server"};
  // An empty image name means the recorded one. The cell exists only when the image stays the same
  // and the server answers; Update Image is planned only when the name differs from the record. So
  // r/new:2 with a running server gives an update step and no cell.
  struct Case {
    std::string name, image;
    bool serverUp;
    std::string pulled;
    bool cell, update;
  } cases[] = {
      {"recorded image, server up", "", true, "r/img:1", true, false},
      {"recorded image named, server up", "r/img:1", true, "r/img:1", true, false},
      {"recorded image, server down", "", false, "r/img:1", false, false},
      {"another image, server up", "r/new:2", true, "r/new:2", false, true},
  };
  for (const auto& c : cases) {
    m.Image = c.image;
    m.cfg.RESTPort = c.serverUp ? ready.port() : closedPort;
    auto up = m.Upgrade(ManageOptions{});
    ASSERT_TRUE(up) << c.name;
    auto want = upgradeSteps;
    // Index 2 is right after Verify Image: the new reference is written down only once the image
    // has been verified, and before the compose file is reconciled.
    if (c.update) want.insert(want.begin() + 2, "Update Image");
    EXPECT_EQ(stepNames(*up), want) << c.name;
    auto* verify = stepOf<step_VerifyImage>(*up, "Verify Image");
    EXPECT_EQ(verify->ImageToPull, c.pulled) << c.name;
    EXPECT_EQ(verify->ImageUpToDate != nullptr, c.cell) << c.name;
    if (c.update) {
      EXPECT_EQ(stepOf<step_UpdateImage>(*up, "Update Image")->NewImage, "r/new:2");
    }
  }
}

}  // namespace
}  // namespace velmora::install
