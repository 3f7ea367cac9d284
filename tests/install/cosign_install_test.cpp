// Installing the signature tool: download into a private directory, the
// published digest checked there, then a copy into the first place that
// takes it. The system locations are never touched: privileged runs are
// refused by the executor below, as for a user without sudo.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "fakes/recording_logger.h"
#include "host/executor.h"
#include "host/http_client.h"
#include "install/cosign.h"
#include "install/install_test_util.h"
#include "install/settings.h"

namespace velmora::install {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadFile;
using velmora::testing::WriteFile;

// Runs ordinary commands like the real executor but refuses privileged ones, noting each attempt.
// This drives the install step past the system locations without changing the machine.
class NoRootExecutor : public host::HostExecutor {
 public:
  NoRootExecutor()
      : HostExecutor(true, false, state::InvokingUser{.Username = "u"}, base::ProcessEnv,
                     net::Context()) {}
  host::CombinedOutput RunPrivileged(host::Logger*, const std::string& program,
                                     const std::vector<std::string>& args) override {
    // Program and arguments are joined with single spaces, which lets a test compare a whole
    // command as one string.
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    privileged.push_back(line);
    return {"", Fail("permission denied")};
  }
  // Filled in call order, so comparing the whole list also checks which location is tried first.
  std::vector<std::string> privileged;
};

// A script rather than random bytes; the tests compute its digest from this same constant, so its
// text can be changed without updating a checksum.
const std::string kTool = "#!/bin/sh\necho fake cosign\n";

// The home the step is handed is its view's; the process's own HOME names
// another directory, which must stay untouched. The search path is the
// process's: the fakes run on it, and the installed tool is put in front of it.
struct Download {
  velmora::testing::TempDir fake, home, processHome;
  velmora::testing::ScopedEnv env;
  // Shared with the step, so the attempts it recorded can still be read after the step is gone.
  std::shared_ptr<NoRootExecutor> ex = std::make_shared<NoRootExecutor>();
  fakes::RecordingLogger log;
  Download() {
    env.ClearSudo();
    env.Set("VELMORA_FAKE_DIR", fake.path());
    env.Set("HOME", processHome.path());
    // The fakes come first and hide real programs of the same name. /usr/local/bin is left out, so
    // a cosign installed there is not found through the search path.
    env.Set("PATH", std::string(VELMORA_SOURCE_DIR) + "/tests/fakes/download:/usr/bin:/bin");
    fs::create_directories(fake / "downloads");
  }
  // Runs at the end of each test that uses this fixture, while the directories still exist, since
  // members are destroyed after the destructor body. It has to be a non-fatal check because a
  // fatal one cannot return from a destructor.
  ~Download() { EXPECT_TRUE(fs::is_empty(processHome.path())); }
  host::HostView View() const {
    // The path is copied into the function, so the view does not depend on this object. HOME is
    // the only name answered differently; everything else comes from the process.
    return {.env = [h = home.path()](const char* name) {
      return std::string_view(name) == "HOME" ? h : base::ProcessEnv(name);
    }};
  }
  void Serve(const std::string& name, const std::string& body) {
    WriteFile(fake / ("downloads/" + name), body);
  }
  // Each call builds a new step but adds to the same log and executor, so after a second run only
  // the last entries belong to it.
  Status Run(const std::string& platform = "linux-amd64") {
    step_InstallCosign step(platform, ex, View());
    return step.Run(log);
  }
  // The private directory the downloads went to, from the fake's log.
  std::string OutputDir() {
    std::string calls = ReadFile(fake / "calls.log");
    size_t at = calls.find("--output-dir ");
    if (at == std::string::npos) return "";
    // 13 is the length of "--output-dir " including the space. From "--output-dir /tmp/x -O" the
    // text up to the next space is taken, giving /tmp/x; a directory with a space in its name
    // would be cut short.
    at += 13;
    return calls.substr(at, calls.find(' ', at) - at);
  }
};

TEST(CosignInstall, DownloadedCheckedAndCopiedToHomeBin) {
  Download d;
  d.Serve("cosign-linux-amd64", kTool);
  // The entry for another platform comes first, so taking the first digest would fail. The
  // asterisk is the binary-mode marker that sha256sum puts before a name, and it must not count as
  // part of the name.
  d.Serve(kCosignChecksumsFile, std::string(64, '0') + "  cosign-darwin-arm64\n" +
                                    host::Sha256Hex(kTool) + " *cosign-linux-amd64\n");
  ASSERT_TRUE(d.Run()) << ::testing::PrintToString(d.log.Lines());

  std::string calls = ReadFile(d.fake / "calls.log");
  std::string dir = d.OutputDir();
  EXPECT_TRUE(dir.starts_with(fs::temp_directory_path().string() + "/velmora-cosign-")) << calls;
  EXPECT_NE(calls.find(std::string("-O -L ") + kCosignReleaseURL + "/cosign-linux-amd64\n"),
            std::string::npos)
      << calls;
  EXPECT_FALSE(fs::exists(dir)) << "the download directory is left behind";
  // Both system locations are tried with privileges, in this order and from the private directory,
  // before the home directory is used.
  EXPECT_EQ(d.ex->privileged,
            (std::vector<std::string>{
                "install -m 0755 " + dir + "/cosign-linux-amd64 /usr/local/bin/cosign",
                "install -m 0755 " + dir + "/cosign-linux-amd64 /var/lib/toolbox/cosign"}));
  std::string target = d.home / "bin/cosign";
  EXPECT_EQ(ReadFile(target), kTool);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The step changes the search path of the running process, so later lookups find the new tool.
  // The directory comes from the view's home, not from the process's HOME.
  EXPECT_TRUE(std::string(std::getenv("PATH")).starts_with(d.home / "bin:"));
  EXPECT_EQ(*resolveCosignBinary(d.View()), target);
  EXPECT_EQ(d.log.Of("loading-stop").back(), "Cosign downloaded");
  EXPECT_EQ(d.log.Of("success").back(), "Cosign installed successfully at " + target);
  EXPECT_EQ(d.log.Of("debug").front(),
            std::string("Downloading from: ") + kCosignReleaseURL + "/cosign-linux-amd64");

  // Found on the search path now: a second run only says so.
  ASSERT_TRUE(d.Run());
  EXPECT_EQ(d.log.Of("info").back(), "cosign is already installed");
}

TEST(CosignInstall, AFileThatFailsItsCheckIsNeverInstalled) {
  const std::string good = host::Sha256Hex(kTool);
  // The errors are prefixes, because a digest or a command's output may follow. In the second case
  // the digest is right but listed under another file name, which shows that entries are matched
  // by name.
  struct Case {
    std::string name;
    std::string tool, sums;  // "" serves nothing
    std::string err;
  } cases[] = {
      {"digest differs", kTool + "tampered", good + "  cosign-linux-amd64\n",
       "failed to download cosign: digest mismatch for cosign-linux-amd64: downloaded sha256:"},
      {"no entry for the file", kTool, good + "  cosign-linux-arm64\n",
       "failed to download cosign: no published digest for cosign-linux-amd64"},
      {"no checksum list", kTool, "",
       "failed to download cosign: no published digest for cosign-linux-amd64: command failed"},
      {"download fails", "", good + "  cosign-linux-amd64\n",
       "failed to download cosign: command failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Download d;
    if (!c.tool.empty()) d.Serve("cosign-linux-amd64", c.tool);
    if (!c.sums.empty()) d.Serve(kCosignChecksumsFile, c.sums);
    auto st = d.Run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
    // The check comes before any copy: with a bad or missing digest not even a privileged attempt
    // is made.
    EXPECT_TRUE(d.ex->privileged.empty());
    EXPECT_FALSE(fs::exists(d.home / "bin/cosign"));
    // The private directory is removed on failure too, so an unverified file does not stay on
    // disk.
    EXPECT_FALSE(fs::exists(d.OutputDir())) << d.OutputDir();
    EXPECT_FALSE(std::string(std::getenv("PATH")).starts_with(d.home.path()));
    // Only a failed download of the tool itself is checked for this log entry; in the other cases
    // the tool arrives and the digest check is what fails.
    if (c.tool.empty()) {
      EXPECT_EQ(d.log.Of("loading-fail").back(), "Failed to download cosign");
    }
  }
}

TEST(CosignInstall, KeptInTheDownloadDirectoryWhenNoCopySucceeds) {
  Download d;
  d.Serve("cosign-linux-arm64", kTool);
  d.Serve(kCosignChecksumsFile, host::Sha256Hex(kTool) + "  cosign-linux-arm64\n");
  // A regular file in place of the bin directory blocks the home copy. With the system locations
  // refused as well, no destination is left.
  WriteFile(d.home / "bin", "a file where the directory would go");
  ASSERT_TRUE(d.Run("linux-arm64"));
  std::string kept = d.OutputDir() + "/cosign-linux-arm64";
  EXPECT_EQ(d.log.Of("success").back(), "Cosign installed successfully at " + kept);
  // The file left in the download directory must be executable, since it is the installed tool
  // from now on.
  EXPECT_EQ(::access(kept.c_str(), X_OK), 0);
  auto r = resolveCosignBinary(d.View());
  // Those two locations belong to the machine running the test, and a tool there may be found
  // legitimately. The lookup is expected to fail only when neither exists; the kept copy is not
  // among the places it searches.
  if (!velmora::testing::PathExists("/usr/local/bin/cosign") &&
      !velmora::testing::PathExists("/var/lib/toolbox/cosign")) {
    ASSERT_FALSE(r);
  }
  // The step leaves this directory on purpose when it holds the only copy, so the test has to
  // delete it.
  fs::remove_all(d.OutputDir());
}

// The trust cache: ".sigstore" in the invoking user's home only when it is a
// private directory of that user; anything else gets a fresh private one.
TEST(CosignCache, HomeCacheOnlyWhenPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  struct Case {
    std::string name;
    // Receives the path where the cache would be and may leave it absent. A fatal check inside
    // leaves only this function, not the test that called it.
    std::function<void(const std::string& dir)> make;  // prepares home/.sigstore
    bool used;
  } cases[] = {
      {"missing: created", [](const std::string&) {}, true},
      {"the invoking user's",
       [](const std::string& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         // 4242 is the invoking user set through SUDO_UID below, so this directory counts as that
         // user's own.
         ASSERT_EQ(::chown(d.c_str(), 4242, 4242), 0);
       },
       true},
      {"someone else's",
       [](const std::string& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         // Same mode as the accepted directory but owned by another uid, 4243 instead of 4242:
         // private permissions alone are not enough.
         ASSERT_EQ(::chown(d.c_str(), 4243, 4243), 0);
       },
       false},
      {"group-writable",
       [](const std::string& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0770);
       },
       false},
      {"a symlink to a private directory",
       [](const std::string& d) {
         // The directory behind the link has mode 0700; the cache path itself is only a link and
         // must not be used.
         fs::create_directory(d + ".real");
         ::chmod((d + ".real").c_str(), 0700);
         fs::create_directory_symlink(d + ".real", d);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::TempDir home;
    velmora::testing::ScopedEnv env;
    // The invoking user is given by number alone, so no account with uid 4242 has to exist.
    env.Unset("SUDO_USER");
    env.Set("SUDO_UID", "4242");
    env.Set("SUDO_GID", "4242");
    env.Set("HOME", home.path());
    std::string want = home / ".sigstore";
    c.make(want);
    std::string dir = ensureCosignCacheDir({.env = base::ProcessEnv});
    // The chosen directory is also exported under both names, so a cosign process started later
    // inherits the same cache.
    EXPECT_EQ(std::string(std::getenv("TUF_ROOT")), dir);
    EXPECT_EQ(std::string(std::getenv("SIGSTORE_CACHE")), dir);
    if (c.used) {
      EXPECT_EQ(dir, want);
    } else {
      EXPECT_NE(dir, want);
      // The replacement must not be a fixed name in the shared temporary directory, which another
      // user could have created beforehand.
      EXPECT_NE(dir, "/tmp/.sigstore");
      struct stat st {};
      // lstat does not follow links, so a symbolic link in this place would fail the directory
      // check.
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      fs::remove_all(dir);
    }
  }
}

TEST(CosignCache, HandedBackUnderSudoAlsoAfterAFailedCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  velmora::testing::TempDir home, fake;
  velmora::testing::ScopedEnv env;
  testutil::UseFakes(env, fake.path());
  env.Unset("SUDO_USER");
  env.Set("SUDO_UID", "4242");
  env.Set("SUDO_GID", "4242");
  env.Set("HOME", home.path());
  // Makes the fake cosign fail, so that the hand-over is tested on the error path.
  WriteFile(fake / "state", "cosign=fail\n");
  Cosign c({.env = base::ProcessEnv}, net::Context());
  fakes::RecordingLogger log;
  auto r = c.VerifyAttestation("r/img:1", "t", "id", "iss", "o/r", "wf", "60s", &log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cosign attestation verification failed: command failed: exit status 1\n"
            "Error: no matching attestations");
  struct stat st {};
  ASSERT_EQ(::lstat((home / ".sigstore").c_str(), &st), 0);
  // The test runs as root, yet the cache has to end up with the invoking user even though
  // verification failed; otherwise that user could not write to it in a later run without sudo.
  EXPECT_EQ(st.st_uid, 4242u);
  // The fake logs the TUF_ROOT it was given after the arguments, so this one line proves both the
  // complete command and that the cache directory reached the child process.
  EXPECT_NE(ReadFile(fake / "calls.log")
                .find("cosign verify-attestation --type t --certificate-identity-regexp id "
                      "--certificate-oidc-issuer iss --certificate-github-workflow-repository o/r "
                      "--certificate-github-workflow-name wf --timeout 60s r/img:1 [TUF_ROOT=" +
                      home / ".sigstore" + "]"),
            std::string::npos);
}

TEST(CosignInstall, PlanMapsWSLToTheLinuxBuild) {
  velmora::testing::ScopedEnv env;
  // Both WSL generations must yield linux-amd64, and the plain Linux name must pass through
  // unchanged.
  for (const char* p : {"wsl1-amd64", "wsl2-amd64", "linux-amd64"}) {
    Cosign c(host::HostView{}, net::Context());
    InstallOptions o{.Platform = p};
    auto steps = c.Plan(o);
    ASSERT_TRUE(steps);
    ASSERT_EQ(steps->size(), 1u);
    // The plan holds its steps through a base type, so the cast checks that the right kind was
    // planned and gives access to its platform. The step is only inspected, never run.
    auto* step = dynamic_cast<step_InstallCosign*>((*steps)[0].get());
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->Platform, "linux-amd64") << p;
  }
}

}  // namespace
}  // namespace velmora::install
