// The runtime install steps against the recording fakes, on a search path
// that holds only what each case puts there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/environ.h"
#include "fakes/recording_logger.h"
#include "host/executor.h"
#include "install/docker.h"
#include "install/fake_host_env.h"
#include "install/runtimes.h"
#include "install/settings.h"
#include "install/step.h"
#include "net/context.h"
#include "state/files.h"
#include "support/run.h"

namespace velmora::install {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadFile;

// ---- Docker engine on Linux ----------------------------------------------------

TEST(LinuxInstall, ScriptDaemonAndGroupAsAUserWithSudo) {
  TestHost h;
  // The fakes linked here are what the step can find on its search path, so this list decides the
  // branch taken: curl rather than wget, systemctl rather than service.
  h.Link({"curl", "sh", "sudo", "systemctl", "id", "usermod"});
  h.Serve("get.docker.com", "echo install\n");
  fakes::RecordingLogger log;
  step_Linux_Install step(h.User());
  ASSERT_TRUE(step.Run(log)) << h.Calls();
  // The order is part of the check. The script goes to sh on stdin, the daemon is started before
  // it is enabled, and the group lookup comes before the change. A command run through sudo leaves
  // two lines, one from sudo and one marked via-sudo from the command it started, while sh runs
  // without sudo.
  EXPECT_EQ(h.CallLines(), (std::vector<std::string>{
                               "curl -fsSL https://get.docker.com",
                               "sh",
                               "stdin 12 bytes",
                               "sudo systemctl start docker",
                               "systemctl via-sudo start docker",
                               "sudo systemctl enable docker",
                               "systemctl via-sudo enable docker",
                               "id -nG u",
                               "sudo usermod -aG docker u",
                               "usermod via-sudo -aG docker u",
                           }));
  EXPECT_EQ(log.Of("info"), (std::vector<std::string>{"Adding user 'u' to docker group..."}));
  // Joining the group does not affect a session that is already open, so the user must be told to
  // log in again.
  EXPECT_EQ(log.Of("warning"),
            (std::vector<std::string>{"User 'u' added to docker group. You may need to log out "
                                      "and back in for the change to take effect"}));
  EXPECT_EQ(log.Of("loading-stop"), (std::vector<std::string>{"Docker installed successfully",
                                                              "Docker daemon start requested"}));
  EXPECT_EQ(log.Of("success").back(), "Docker installed and started successfully");
}

TEST(LinuxInstall, Variants) {
  struct Case {
    std::string name;
    std::vector<std::string> fakes;
    // Lines of key=value handed to the fakes before the run, such as id=fail to make the group
    // lookup fail.
    std::string state;
    bool asRoot = false;
    std::string user = "u";
    std::string error;                  // empty: the step succeeds
    std::vector<std::string> calls;     // the whole log, temp file shown as TMP
    std::vector<std::string> warnings;  // empty: not checked
  };
  // The failed download is the subtle case: sh still runs, reads 0 bytes and has nothing to object
  // to, so the step must report curl's exit status 22 rather than the result of sh. Past the
  // download, a failing start or usermod only warns and the step still succeeds. With user root or
  // an empty user, no group command is expected at all.
  const std::vector<Case> cases = {
      {"wget when curl is missing",
       {"wget", "sh", "systemctl", "id", "usermod"},
       "groups=users docker\n",
       true,
       "u",
       "",
       {"wget -qO TMP https://get.docker.com", "sh TMP", "systemctl start docker",
        "systemctl enable docker", "id -nG u"},
       {}},
      {"neither curl nor wget",
       {"sh"},
       "",
       false,
       "u",
       "failed to download Docker install script: failed to start command: exec: \"wget\": "
       "executable file not found in $PATH",
       {},
       {}},
      {"a failed download is not a successful install",
       {"curl", "sh", "systemctl"},
       "download_get.docker.com=fail\n",
       true,
       "u",
       "failed to install Docker: command failed: exit status 22",
       {"curl -fsSL https://get.docker.com", "sh", "stdin 0 bytes"},
       {}},
      {"failed start still enables, then only warns",
       {"curl", "sh", "systemctl", "id", "usermod"},
       "systemctl_start=fail\ngroups=docker\n",
       true,
       "u",
       "",
       {"curl -fsSL https://get.docker.com", "sh", "stdin 12 bytes", "systemctl start docker",
        "systemctl enable docker", "id -nG u"},
       {"Failed to start Docker daemon via systemctl: command failed: exit status 1"}},
      {"service when there is no systemctl",
       {"curl", "sh", "service"},
       "",
       true,
       "root",
       "",
       {"curl -fsSL https://get.docker.com", "sh", "stdin 12 bytes", "service docker start"},
       {}},
      {"no init system",
       {"curl", "sh"},
       "",
       true,
       "",
       "",
       {"curl -fsSL https://get.docker.com", "sh", "stdin 12 bytes"},
       {"Neither systemctl nor service is available; could not start the Docker daemon "
        "automatically"}},
      {"a failing group lookup counts as no membership",
       {"curl", "sh", "systemctl", "id", "usermod"},
       "id=fail\nusermod=fail\n",
       true,
       "u",
       "",
       {"curl -fsSL https://get.docker.com", "sh", "stdin 12 bytes", "systemctl start docker",
        "systemctl enable docker", "id -nG u", "usermod -aG docker u"},
       {"Failed to add user 'u' to docker group: command failed: exit status 1"}},
  };
  // Each case gets its own host and logger, so calls, state and temp files of one case can't leak
  // into the next.
  for (const Case& c : cases) {
    TestHost h;
    for (const auto& f : c.fakes) h.Link({f});
    h.State(c.state);
    h.Serve("get.docker.com", "echo install\n");
    fakes::RecordingLogger log;
    // The asRoot cases build the executor by hand, and their expected calls have no sudo in front.
    // The user name is still passed in, because the group steps act on that user and not on root.
    auto ex = c.asRoot ? std::make_shared<host::HostExecutor>(
                             false, true, state::InvokingUser{.Username = c.user}, base::ProcessEnv,
                             net::Context())
                       : h.User(c.user);
    step_Linux_Install step(ex);
    auto st = step.Run(log);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // touched on a successful result.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // An assertion rather than an expectation, because the next line reads error(), which needs
      // a failed result. It also ends the test, so later cases don't run.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
    std::vector<std::string> calls;
    for (std::string l : h.CallLines()) {
      // The script downloaded by wget has a file name that differs from run to run, so the path is
      // cut down to a fixed word before comparing. The replaced length is end + 3 - at, which
      // takes in the three characters of ".sh": "sh <tmp>/docker-install-ab.sh" becomes "sh TMP".
      if (size_t at = l.find(h.tmp + "/docker-install-"); at != std::string::npos) {
        size_t end = l.find(".sh", at);
        l.replace(at, end + 3 - at, "TMP");
      }
      calls.push_back(l);
    }
    EXPECT_EQ(calls, c.calls) << c.name;
    if (!c.warnings.empty()) {
      EXPECT_EQ(log.Of("warning"), c.warnings) << c.name;
    }
    // Checked after failing cases too, so the script file has to be removed on every way out of
    // the step that the table covers.
    EXPECT_FALSE(h.TempLeft()) << c.name << ": the script file was left behind";
  }
}

// ---- Docker Desktop on macOS -----------------------------------------------------

struct Desktop : TestHost {
  // Length in seconds of each pause the step asked for, in order. No real time passes in these
  // pauses.
  std::vector<int> slept;
  // Runs before the n-th pause (counted from 1).
  std::map<size_t, std::function<void()>> onSleep;
  // The returned function keeps a pointer to this host, so the host must outlive the step that
  // uses it.
  SleepFunc Sleeper() {
    return [this](std::chrono::seconds d) {
      slept.push_back(static_cast<int>(d.count()));
      // The pause is recorded before the lookup, so the first pause looks up key 1. The hook runs
      // to its end before the pause returns, so whatever it changes is in place for the step's
      // next poll.
      if (auto it = onSleep.find(slept.size()); it != onSleep.end()) it->second();
    };
  }
  // The folder is made below the test root, so the real application folder of the machine is never
  // touched.
  void AppFolder() { fs::create_directories(root + kDockerDesktopApp); }
};

TEST(DockerDesktop, AlreadyRunning) {
  Desktop h;
  // A docker command on the path is enough to count as installed here; the application folder is
  // not created.
  h.Link({"docker", "open"});
  fakes::RecordingLogger log;
  ASSERT_TRUE(step_OSX_Install(h.View(), net::Context(), h.Sleeper()).Run(log));
  EXPECT_EQ(
      Without(log.Lines(), "debug: "),
      (std::vector<std::string>{"info: Docker Desktop is installed. Checking if it's running...",
                                "success: Docker Desktop is already running"}));
  // One successful docker info settles it: open is linked but must not be called.
  EXPECT_EQ(h.CallLines(), (std::vector<std::string>{"docker info"}));
  EXPECT_TRUE(h.slept.empty());
}

TEST(DockerDesktop, StartedFromTheApplicationFolderWithinTheFirstPoll) {
  Desktop h;
  h.Link({"docker", "open"});
  h.AppFolder();
  // Makes the first docker info fail, so the step has to start Docker Desktop instead of returning
  // early.
  h.State("info=fail\n");
  h.onSleep[1] = [&] {
    // The background open has run by the time the engine answers.
    for (int i = 0; i < 500 && h.Calls().find("open ") == std::string::npos; ++i) usleep(10000);
    h.AddState("info=ok");
  };
  fakes::RecordingLogger log;
  ASSERT_TRUE(step_OSX_Install(h.View(), net::Context(), h.Sleeper()).Run(log));
  // The first poll follows the 3 second pause directly, so an engine that is up by then costs no
  // 15 second pause.
  EXPECT_EQ(h.slept, (std::vector<int>{3}));
  EXPECT_EQ(Without(log.Lines(), "debug: "),
            (std::vector<std::string>{
                "info: Docker Desktop is installed. Checking if it's running...",
                "info: Starting Docker Desktop...",
                "info: Starting Docker Desktop from /Applications/Docker.app...",
                "info: Waiting for Docker Desktop to start (this may take several minutes)...",
                "success: Docker Desktop started successfully"}));
  // A search instead of a comparison of the whole call list, since open runs in the background and
  // its place among the docker info calls is not fixed.
  EXPECT_NE(h.Calls().find("open /Applications/Docker.app\n"), std::string::npos) << h.Calls();
}

TEST(DockerDesktop, WaitsFortyPollsThenChecksOnceMore) {
  for (bool upAtTheEnd : {false, true}) {
    Desktop h;
    h.Link({"docker", "open"});
    h.AppFolder();
    h.State("info=fail\n");
    // The engine comes up during the very last pause.
    if (upAtTheEnd) h.onSleep[41] = [&] { h.AddState("info=ok"); };
    fakes::RecordingLogger log;
    auto st = step_OSX_Install(h.View(), net::Context(), h.Sleeper()).Run(log);
    std::vector<std::string> waiting = log.Of("info");
    // Keeps only the progress lines; the other info lines of the start-up are checked in the test
    // above.
    waiting.erase(
        std::remove_if(waiting.begin(), waiting.end(),
                       [](const std::string& l) { return !l.starts_with("Still waiting"); }),
        waiting.end());
    // Must stop the test on a mismatch, because front() and back() on an empty vector are
    // undefined.
    ASSERT_EQ(waiting.size(), 40u);
    EXPECT_EQ(waiting.front(), "Still waiting for Docker Desktop... (0s/600s)");
    // The line is logged before its pause, so the 40th shows 39 * 15 = 585 seconds and 600 never
    // appears.
    EXPECT_EQ(waiting.back(), "Still waiting for Docker Desktop... (585s/600s)");
    EXPECT_EQ(h.slept.size(), 41u);  // the 3 s pause and 40 polls of 15 s
    EXPECT_EQ(h.slept.back(), 15);
    int infoCalls = 0;
    for (const auto& l : h.CallLines()) infoCalls += l == "docker info";
    EXPECT_EQ(infoCalls, 42);  // before starting, 40 polls, one last check
    // Both runs pause and poll equally often; only the answer to the 42nd docker info differs and
    // decides the result.
    if (upAtTheEnd) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(log.Of("success").back(), "Docker Desktop started successfully");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "docker Desktop failed to start");
      EXPECT_EQ(log.Of("error"),
                (std::vector<std::string>{
                    "Docker Desktop failed to start within 600 seconds",
                    "Please start Docker Desktop manually and re-run this installer"}));
    }
  }
}

// The wait ends with the step's context: cancelled during a pause, no poll
// follows; a context done from the start runs nothing and does not pause.
TEST(DockerDesktop, TheContextItIsGivenEndsTheWait) {
  Desktop h;
  h.Link({"docker", "open"});
  h.AppFolder();
  h.State("info=fail\n");
  auto [ctx, cancel] = net::Context().WithCancel();
  // Cancelling inside the pause puts the end of the context between two polls, where the step has
  // to notice it before polling again.
  h.onSleep[2] = cancel;  // the pause after the first poll
  fakes::RecordingLogger log;
  auto st = step_OSX_Install(h.View(), ctx, h.Sleeper()).Run(log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "waiting for Docker Desktop: interrupted");
  // The 15 is in the list although the wait was cut short, because a pause is recorded before its
  // hook runs.
  EXPECT_EQ(h.slept, (std::vector<int>{3, 15}));
  int infoCalls = 0;
  for (const auto& l : h.CallLines()) infoCalls += l == "docker info";
  EXPECT_EQ(infoCalls, 2);  // before starting, and the first poll

  Desktop done;
  done.Link({"docker", "open"});
  done.AppFolder();
  auto start = std::chrono::steady_clock::now();
  // Uses the context cancelled above, and no sleeper is passed, so a pause would take real time.
  // The first pause is 3 seconds, so finishing in less shows that it was skipped.
  auto ended = step_OSX_Install(done.View(), ctx).Run(log);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "waiting for Docker Desktop: interrupted");
  // Not even the first docker info may run once the context is done.
  EXPECT_EQ(done.Calls(), "");
}

TEST(DockerDesktop, RefusalsBeforeAnythingStarts) {
  struct Case {
    std::string name;
    std::vector<std::string> fakes;
    std::string error;
    std::vector<std::string> errors;
  };
  // The two cases part on whether docker is on the path: with it the step wants to start the
  // application and needs open, without it the step wants to install and needs brew.
  const std::vector<Case> cases = {
      {"installed, stopped, no open",
       {"docker"},
       "cannot start Docker Desktop automatically",
       {"Cannot start Docker Desktop automatically (missing 'open' command)",
        "Please start Docker Desktop manually and re-run this installer"}},
      {"not installed, no Homebrew",
       {"open"},
       "homebrew not found",
       {"Homebrew not found. Please install Docker Desktop manually:", kDockerDesktopURL}},
  };
  for (const Case& c : cases) {
    Desktop h;
    for (const auto& f : c.fakes) h.Link({f});
    // Only matters to the case that links docker; in the other there is no docker command to
    // answer.
    h.State("info=fail\n");
    fakes::RecordingLogger log;
    auto st = step_OSX_Install(h.View(), net::Context(), h.Sleeper()).Run(log);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(log.Of("error"), c.errors) << c.name;
    // The trailing space matches the command with an argument, not just the letters inside another
    // word.
    EXPECT_EQ(h.Calls().find("open "), std::string::npos) << c.name;
    EXPECT_TRUE(h.slept.empty()) << c.name;
  }
}

TEST(DockerDesktop, HomebrewInstallWritesSettingsThenStarts) {
  // In the second run brew is called but the application folder never appears, which must not pass
  // for a successful install.
  for (bool appArrives : {true, false}) {
    Desktop h;
    // docker is left out on purpose: its absence is what sends the step to Homebrew.
    h.Link({"brew", "open"});
    std::string state = "info=fail\n";
    // Gives the brew fake the full path below the test root, as the step looks for the application
    // there.
    if (appArrives) state += "brew_creates=" + h.root + kDockerDesktopApp + "\n";
    h.State(state);
    // docker exists once Docker Desktop is installed.
    h.onSleep[2] = [&] {
      h.Link({"docker"});
      for (int i = 0; i < 500 && h.Calls().find("open ") == std::string::npos; ++i) usleep(10000);
      h.AddState("info=ok");
    };
    fakes::RecordingLogger log;
    auto st = step_OSX_Install(h.View(), net::Context(), h.Sleeper()).Run(log);
    std::string settings = h.home + "/Library/Group Containers/group.com.docker/settings.json";
    // Checked before the two outcomes split: the settings file is written even when the
    // application is not found afterwards.
    ASSERT_TRUE(velmora::testing::PathExists(settings));
    EXPECT_EQ(ReadFile(settings),
              "{\n  \"analyticsEnabled\": false,\n  \"autoStart\": false,\n  \"checkForUpdates\": "
              "false,\n  \"displayedOnboarding\": true,\n  \"exposeDockerAPIOnTCP2375\": false,\n  "
              "\"openUIOnStartupDisabled\": true,\n  \"showSystemContainers\": false,\n  "
              "\"skipUpdateToWSLPrompt\": true,\n  \"terminalType\": \"integrated\"\n}\n");
    struct stat sb {};
    ::stat(settings.c_str(), &sb);
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
    EXPECT_NE(h.Calls().find("brew install --cask docker-desktop\n"), std::string::npos);
    if (appArrives) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(h.slept, (std::vector<int>{3, 5}));
      EXPECT_EQ(log.Of("success").back(), "Docker Desktop started successfully after installation");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "docker Desktop not found after installation");
      // Only the first error line is compared, so further advice may follow it.
      EXPECT_EQ(log.Of("error").front(),
                "Docker Desktop was installed but cannot find /Applications/Docker.app");
    }
  }
}

// ---- Docker inside WSL ------------------------------------------------------------

TEST(WSLInstall, DockerPresentSocketFoundGroupJoined) {
  TestHost h;
  // No apt-get and no ln here: with docker present and the socket in its default place, neither an
  // install nor a link is expected, and a try at one would find no command.
  h.Link({"docker", "sudo", "getent", "id", "usermod"});
  h.HostSocket(kDefaultDockerSocket);
  fakes::RecordingLogger log;
  ASSERT_TRUE(step_WSL_Install(h.User(), h.View()).Run(log)) << h.Calls();
  // The group must exist (getent) before the membership is looked up (id), and only a user who is
  // not yet a member is added.
  EXPECT_EQ(h.CallLines(), (std::vector<std::string>{"getent group docker", "id -nG u",
                                                     "sudo usermod -aG docker u",
                                                     "usermod via-sudo -aG docker u"}));
  EXPECT_EQ(log.Of("info"),
            (std::vector<std::string>{"Detected Windows Subsystem for Linux",
                                      "Found Docker Desktop socket at /var/run/docker.sock",
                                      "Adding u to 'docker' group..."}));
  EXPECT_EQ(log.Of("success").back(), "docker-ce-cli (WSL) is ready");
}

TEST(WSLInstall, CommandLineFromDockersAptRepositoryAndSharedSocketLinked) {
  for (bool keyPresent : {false, true}) {
    TestHost h;
    h.Link({"apt-get", "curl", "gpg", "install", "dpkg", "sudo", "ln", "getent"});
    // Both values come back later: ubuntu in the key address and the repository line, jammy as the
    // release in that line.
    h.HostFile("/etc/os-release", "ID=ubuntu\nVERSION_CODENAME=jammy\n");
    if (keyPresent) h.HostFile("/etc/apt/keyrings/docker.gpg", "key");
    // The socket exists only at the shared path, not at the default one, which is what makes the
    // step create the link.
    h.HostSocket(kWSLSharedDockerSocket);
    h.State("group_docker=absent\n");
    fakes::RecordingLogger log;
    ASSERT_TRUE(step_WSL_Install(h.User(), h.View()).Run(log)) << h.Calls();
    std::vector<std::string> root;
    for (const auto& l : h.CallLines()) {
      // Keeps just the commands that were raised to root, without the five characters of "sudo ".
      // The via-sudo echoes and the plain calls, such as curl for the key, drop out.
      if (l.starts_with("sudo ")) root.push_back(l.substr(5));
    }
    // The order matters to apt: the keyring directory comes before the key, the key before the
    // list that names it, and the second update after the list, since otherwise the Docker
    // packages would not be known.
    std::vector<std::string> want = {"apt-get update -y",
                                     "apt-get install -y ca-certificates curl gnupg lsb-release",
                                     "install -m 0755 -d /etc/apt/keyrings"};
    if (!keyPresent) want.push_back("install -m 0644 WORK/docker.gpg /etc/apt/keyrings/docker.gpg");
    want.insert(
        want.end(),
        {"install -m 0644 WORK/docker.list /etc/apt/sources.list.d/docker.list",
         "apt-get update -y", "apt-get install -y docker-ce-cli docker-compose-plugin",
         "mkdir -p /var/run", "ln -sf /mnt/wsl/shared-docker/docker.sock /var/run/docker.sock"});
    for (auto& l : root) {
      if (size_t at = l.find(h.tmp + "/velmora-docker-"); at != std::string::npos) {
        // The search for the slash starts just past the one that follows h.tmp, so it finds the
        // end of the changing directory name. "<tmp>/velmora-docker-x1/docker.gpg" becomes
        // "WORK/docker.gpg".
        l.replace(at, l.find('/', at + h.tmp.size() + 1) - at, "WORK");
      }
    }
    EXPECT_EQ(root, want) << keyPresent;
    // Both sides are booleans: the download must be missing exactly when the key was already
    // there.
    EXPECT_EQ(h.Calls().find("curl -fsSL https://download.docker.com/linux/ubuntu/gpg") ==
                  std::string::npos,
              keyPresent);
    // Read from the copy kept by the fake, because the step's working directory must be gone by
    // now.
    EXPECT_EQ(ReadFile(h.fake + "/installed/docker.list"),
              "deb [arch=amd64 signed-by=/etc/apt/keyrings/docker.gpg] "
              "https://download.docker.com/linux/ubuntu jammy stable\n");
    // No group docker: no membership change.
    EXPECT_EQ(h.Calls().find("usermod"), std::string::npos);
    EXPECT_FALSE(h.TempLeft()) << "the working directory was left behind";
  }
}

TEST(WSLInstall, NoAptAndNoSocketEndsInTheAdvice) {
  // Nothing is linked and no socket is made, so both halves of the step fail: getting the command
  // line and finding the engine.
  TestHost h;
  fakes::RecordingLogger log;
  auto st = step_WSL_Install(h.User(), h.View()).Run(log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "docker Desktop not found. Please install Docker Desktop for Windows and ensure it is "
            "running with WSL integration enabled");
  EXPECT_EQ(log.Of("error"),
            (std::vector<std::string>{"This WSL distribution does not appear to be Debian/Ubuntu "
                                      "based. Please install the docker CLI manually"}));
  // A command line that can't be installed is only a warning and the step goes on to look for the
  // socket. The missing socket is what gives the returned error.
  EXPECT_EQ(log.Of("warning"),
            (std::vector<std::string>{
                "Failed to install Docker CLI: this WSL distribution does not appear to be "
                "Debian/Ubuntu based",
                "Docker Desktop for Windows does not appear to be running or WSL integration is "
                "disabled"}));
  std::vector<std::string> info = log.Of("info");
  // Two lines from the step itself, then 25 lines of advice at indexes 2 to 26. The assertion
  // guards the fixed indexes read below.
  ASSERT_EQ(info.size(), 2u + 25u);
  EXPECT_EQ(info[2], "");
  EXPECT_EQ(info[3], std::string(80, '='));
  EXPECT_EQ(info[4], "Docker Desktop for Windows is required on WSL 2");
  EXPECT_EQ(info[14],
            "  3) Open Docker Desktop \u2192 Settings \u2192 Resources \u2192 WSL Integration");
  EXPECT_EQ(info[26], std::string(80, '='));
}

// ---- the Docker package's plan per host ---------------------------------------------

TEST(DockerPackagePlan, StepsPerHost) {
  struct Case {
    bool wsl;
    std::string platform;
    std::vector<std::string> steps;
  };
  // WSL and plain Linux share one platform string, so only the flag tells them apart. The macOS
  // plan has no separate access check.
  const std::vector<Case> cases = {
      {false, "linux-amd64", {"Install Docker on Linux", "Verify Docker Access"}},
      {true, "linux-amd64", {"Install Docker on WSL", "Verify Docker Access"}},
      {false, "darwin-arm64", {"Install Docker on macOS"}},
  };
  for (const Case& c : cases) {
    // A new package for each case, since planning leaves a mark on the object, as the end of this
    // test shows.
    Docker d{net::Context()};
    InstallOptions o;
    o.IsWSL = c.wsl;
    o.Platform = c.platform;
    auto steps = d.Plan(o);
    ASSERT_TRUE(steps) << c.platform;
    std::vector<std::string> names;
    for (const auto& s : *steps) names.push_back(s->GetName());
    EXPECT_EQ(names, c.steps) << c.platform;
  }
  Docker d{net::Context()};
  InstallOptions o;
  o.Platform = "windows-amd64";
  auto steps = d.Plan(o);
  ASSERT_FALSE(steps);
  EXPECT_EQ(steps.error().message(), "unsupported platform: windows-amd64");
  // The flag is set even though planning failed, so it says that Plan was called, not that there
  // are steps to run.
  EXPECT_TRUE(d.IsPlanned());
}

TEST(VerifyAccess, WSLFailurePrintsTheAdviceFirst) {
  TestHost h;
  h.Link({"docker"});
  h.State("info=fail\n");
  // The step is given a pointer to this object, so it has to stay alive while the step runs.
  Docker d{net::Context()};
  fakes::RecordingLogger log;
  auto st = step_VerifyAccess(&d, h.User(), true, h.View()).Run(log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "docker engine unreachable. Please ensure Docker Desktop for Windows is installed and "
            "running with WSL integration enabled");
  // The same number of lines as the advice in the WSL install test, and here they are the whole
  // info log.
  EXPECT_EQ(log.Of("info").size(), 25u);
  EXPECT_EQ(log.Of("loading-fail"),
            (std::vector<std::string>{"Docker is installed but not reachable"}));
}

}  // namespace
}  // namespace velmora::install
