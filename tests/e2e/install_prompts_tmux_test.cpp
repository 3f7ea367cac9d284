// The questions of `velmora system install` in a real terminal: tmux runs the
// command in a pane of a private tmux server against the recording fakes,
// the test types the answers and reads the pane.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/installer_env.h"
#include "e2e/support/tmux.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Drives the install command through its questions in a tmux pane, and checks that it fails
// cleanly with no terminal at all. Launch writes the fakes' state file and starts a shell line
// whose result files land in work; a test then waits for a question, types, and waits for the next
// text before typing again. Status blocks until the command has ended, after which the pane, the
// fakes' call log and the home directory are compared with what the answers should lead to. Launch
// has to come first, since the other helpers read what it leaves behind.
class InstallPromptsScreen : public ::testing::Test {
 protected:
  // GTEST_SKIP leaves the test body unrun, but TearDown still follows, so TearDown must cope with
  // a run in which nothing was launched.
  void SetUp() override {
    if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  }
  void TearDown() override { StopFakeStandIns(fake.path()); }
  // Starts the command in a 120x50 pane with TERM set to term; the terminal
  // settings before and after it, its process id and its exit status land in
  // files.
  void Launch(const std::string& flags, const std::string& state = "",
              const std::string& term = "xterm-256color") {
    WriteFile(fake / "state", state);
    const char* path = std::getenv("PATH");
    // Variables from the developer's shell that could answer a question or change the output are
    // unset. The fakes' directory leads PATH, so a plain "docker" finds the fake before a real
    // one, while the rest of PATH still supplies sh, stty and sleep.
    std::string env =
        "env -u VELMORA_PROFILE -u VELMORA_API_KEY -u VELMORA_SERVER_URL -u VELMORA_DB_PASSWORD "
        "-u SUDO_USER -u SUDO_UID -u SUDO_GID -u DOCKER_HOST -u DOCKER_CONTEXT -u NO_COLOR "
        "VELMORA_HOME_DIR=" +
        Q(home / ".velmora") + " HOME=" + Q(home.path()) + " VELMORA_FAKE_DIR=" + Q(fake.path()) +
        " VELMORA_FAKE_STANDIN=" + Q(BuiltProgram("velmora-standin")) + " PATH=" +
        Q(std::string(VELMORA_SOURCE_DIR) + "/tests/fakes/bin:" + (path ? path : "/bin")) +
        " TERM=" + term + " ";
    // The inner sh writes its own process id and then execs velmora, which keeps that id, so the
    // pid file names the installer and not a wrapper. Status is written before "after" is created,
    // an order Status() relies on. The closing sleep keeps the pane alive, because tmux would
    // close it with its command and leave nothing to capture.
    std::string cmd = "stty -g > " + Q(work / "before") + "; " + env + "sh -c " +
                      Q("echo $$ > " + work / "pid" + "; exec " + BuiltProgram("velmora") +
                        " system install --skip-verify " + flags) +
                      "; echo $? > " + Q(work / "status") + "; stty -g > " + Q(work / "after") +
                      "; sleep 600";
    auto r = tmux.Cmd({"new-session", "-d", "-s", "s", "-x", "120", "-y", "50", cmd});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Polls for "after" rather than "status", since the shell creates it later and the exit code is
  // complete by then. The result keeps echo's newline, as in "0\n". On timeout it is empty, which
  // equals no expected status, so the caller's check fails instead of hanging.
  std::string Status(int seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (fs::exists(work / "after")) return ReadFile(work / "status");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
  // Each text appears in the pane after the one before it.
  static void InOrder(const std::string& pane, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const auto& t : texts) {
      size_t found = pane.find(t, at);
      ASSERT_NE(found, std::string::npos) << "\"" << t << "\" missing or out of order in\n" << pane;
      // The next search starts past this match, so one piece of the pane cannot satisfy two texts.
      // A failed ASSERT above returns from this helper, not from the calling test.
      at = found + t.size();
    }
  }
  // The fakes log their calls, so a missing calls.log means that none was run. ReadFile in the
  // message is evaluated only if the check fails.
  void ExpectNothingInstalled() {
    EXPECT_FALSE(fs::exists(fake / "calls.log")) << ReadFile(fake / "calls.log");
    EXPECT_FALSE(fs::exists(home / ".velmora/installs"));
  }

  TempDir home, fake, work;
  // Declared after the directories and so destroyed before them, as the pane's shell writes into
  // work. -J joins wrapped lines, so a long path broken at column 120 still matches as one string,
  // and -S -200 also takes in 200 lines that have scrolled off.
  Tmux tmux{{.name = "velmora-install", .capture = {"-J", "-S", "-200"}, .failOnTimeout = true}};
};

// The failing pull ends the run soon after the last question, so the whole dialogue is tested
// without an installation.
TEST_F(InstallPromptsScreen, LocalDatabaseWithAShortPasswordRefused) {
  Launch("", "pull=fail\n");
  tmux.WaitFor("Choose database mode:");
  std::string pane = tmux.Capture();
  EXPECT_NE(pane.find("▸ Local PostgreSQL (recommended for development)"), std::string::npos)
      << pane;
  EXPECT_NE(pane.find("  Remote PostgreSQL (connect to existing database)"), std::string::npos);
  tmux.Keys({"Enter"});
  tmux.WaitFor("Database password:");
  // Thirteen characters, one short of the minimum of 14. The refusal keeps them in the field, so
  // the single "d" typed later completes the password, and the answered line shows 14 stars.
  tmux.Type("0123456789abc");
  tmux.Keys({"Enter"});
  pane = tmux.WaitFor("password must be at least 14 characters long");
  EXPECT_EQ(pane.find("0123456789abc"), std::string::npos) << "the password was echoed";
  EXPECT_NE(pane.find("*************"), std::string::npos) << pane;
  tmux.Type("d");
  tmux.Keys({"Enter"});
  tmux.WaitFor("Provide custom TLS certificates? (default: auto-generate self-signed) [y/N]:");
  tmux.Type("yes");  // only a single y is a yes
  tmux.Keys({"Enter"});
  EXPECT_EQ(Status(), "1\n");
  pane = tmux.Capture();
  InOrder(pane, {"🚀 Welcome to Velmora Installation", "📊 Database Configuration",
                 "✓ Local PostgreSQL (recommended for development)",
                 "✓ Database password: **************", "🔒 TLS Configuration",
                 "ℹ\uFE0F  If you choose self-signed certificates",
                 "✓ Provide custom TLS certificates? (default: auto-generate self-signed) [y/N]: n",
                 "✅ Configuration complete!", "Error: "});
  // "yes" was taken as n, so the question that follows a y must not have been asked.
  EXPECT_EQ(pane.find("TLS certificate file path"), std::string::npos) << pane;
  // Both files hold the output of stty -g, so equality means that echo and line mode are back as
  // they were before the prompts.
  EXPECT_EQ(ReadFile(work / "before"), ReadFile(work / "after"));
  // The installer ran with the answers and stopped at the failing pull.
  EXPECT_NE(ReadFile(fake / "calls.log").find("docker pull "), std::string::npos);
}

TEST_F(InstallPromptsScreen, RemoteDatabaseAndCustomCertificates) {
  Launch("", "pull=fail\n");
  tmux.WaitFor("Choose database mode:");
  tmux.Keys({"Down"});
  // Waits for the marker to move before pressing Enter, so that the choice is known to have
  // changed.
  tmux.WaitFor("▸ Remote PostgreSQL");
  tmux.Keys({"Enter"});
  tmux.WaitFor("Database password:");
  tmux.Type("0123456789abcd");
  tmux.Keys({"Enter"});
  tmux.WaitFor("Database URL (e.g., host:5432/velmora):");
  // An empty answer is refused and the same question stays open, so the address can be typed
  // straight after.
  tmux.Keys({"Enter"});
  tmux.WaitFor("value is required");
  tmux.Type("db.test:5432/velmora");
  tmux.Keys({"Enter"});
  tmux.WaitFor("Database username:");
  tmux.Type("admin");
  tmux.Keys({"Enter"});
  tmux.WaitFor("[y/N]:");
  tmux.Type("Y");
  tmux.Keys({"Enter"});
  tmux.WaitFor("TLS certificate file path:");
  // The files exist before their paths are typed. Their contents are not real PEM, yet the
  // dialogue still reaches "Configuration complete!".
  WriteFile(work / "c.pem", "cert");
  WriteFile(work / "k.pem", "key");
  tmux.Type(work / "c.pem");
  tmux.Keys({"Enter"});
  tmux.WaitFor("TLS private key file path:");
  tmux.Type(work / "k.pem");
  tmux.Keys({"Enter"});
  EXPECT_EQ(Status(), "1\n");
  InOrder(tmux.Capture(),
          {"✓ Remote PostgreSQL (connect to existing database)",
           "✓ Database password:", "🔗 Remote Database Configuration",
           "✓ Database URL (e.g., host:5432/velmora): db.test:5432/velmora",
           "✓ Database username: admin", "🔒 TLS Configuration", "[y/N]: y",
           "✓ TLS certificate file path: " + work / "c.pem",
           "✓ TLS private key file path: " + work / "k.pem", "✅ Configuration complete!"});
}

// Under TERM=dumb (Emacs' shell sets it) nothing can be redrawn in place, yet
// every key shows its effect: each changed question is written below the
// last, so a moved choice, the stars of a password and a refusal all appear.
TEST_F(InstallPromptsScreen, DumbTerminalShowsEveryKey) {
  Launch("", "pull=fail\n", "dumb");
  tmux.WaitFor("Choose database mode:");
  tmux.Keys({"Down"});
  std::string pane = tmux.WaitFor("▸ Remote PostgreSQL");
  // The first list is still there with Local marked, and the second stands whole below it with
  // Remote marked. A terminal redrawn in place would show just the second.
  InOrder(pane, {"▸ Local PostgreSQL", "  Remote PostgreSQL", "  Local PostgreSQL",
                 "▸ Remote PostgreSQL"});
  tmux.Keys({"Enter"});
  tmux.WaitFor("✓ Remote PostgreSQL (connect to existing database)");
  tmux.WaitFor("Database password:");
  tmux.Type("0123456789abc");
  tmux.WaitFor("Database password: *************");
  tmux.Keys({"Enter"});
  tmux.WaitFor("✗ password must be at least 14 characters long");
  tmux.Type("d");
  tmux.Keys({"Enter"});
  tmux.WaitFor("Database URL (e.g., host:5432/velmora):");
  tmux.Type("db.test:5432/velmora");
  tmux.Keys({"Enter"});
  tmux.WaitFor("Database username:");
  tmux.Type("admin");
  tmux.Keys({"Enter"});
  tmux.WaitFor("[y/N]:");
  // Enter alone takes the default, the capital N in [y/N], and is shown as n.
  tmux.Keys({"Enter"});
  EXPECT_EQ(Status(), "1\n");
  pane = tmux.Capture();
  EXPECT_EQ(pane.find("0123456789abc"), std::string::npos) << "the password was echoed";
  InOrder(pane, {"✓ Remote PostgreSQL (connect to existing database)",
                 "✓ Database password: **************",
                 "✓ Database URL (e.g., host:5432/velmora): db.test:5432/velmora",
                 "✓ Database username: admin", "[y/N]: n", "✅ Configuration complete!"});
  // No reverse-video cursor cell: a dumb terminal would print its codes.
  EXPECT_EQ(tmux.Capture(true).find("\x1b[7m"), std::string::npos);
  EXPECT_EQ(ReadFile(work / "before"), ReadFile(work / "after"));
}

TEST_F(InstallPromptsScreen, AnsweredQuestionsLeadToAnInstallation) {
  // Ports of its own: the fake server the install starts must not meet
  // another run's on the default ones.
  const int rest = FreePort();
  // Two calls may return the same number, so the second is repeated until the ports differ.
  int grpc = FreePort();
  while (grpc == rest) grpc = FreePort();
  // With TLS switched off by flag, the database mode and the password are the questions left to
  // answer. The state is empty, so no failure is asked of the fakes and the install runs to its
  // end.
  Launch("--tls-disabled --profile-name alpha --rest-port " + std::to_string(rest) +
         " --grpc-port " + std::to_string(grpc));
  tmux.WaitFor("Choose database mode:");
  tmux.Keys({"Enter"});
  tmux.WaitFor("Database password:");
  tmux.Type("0123456789abcd");
  tmux.Keys({"Enter"});
  EXPECT_EQ(Status(60), "0\n") << tmux.Capture();
  InOrder(tmux.Capture(), {"⚠\uFE0F  TLS is disabled (connections will be unencrypted)",
                           "✅ Configuration complete!", "Planning installation steps"});
  EXPECT_TRUE(fs::exists(home / ".velmora/installs/local-docker/alpha/install-config.json"));
}

TEST_F(InstallPromptsScreen, CtrlCRestoresTheTerminalAndInstallsNothing) {
  Launch("");
  tmux.WaitFor("Choose database mode:");
  tmux.Keys({"Enter"});
  tmux.WaitFor("Database password:");
  tmux.Type("0123");
  tmux.Keys({"C-c"});
  // The shell would report 130 for a process killed by SIGINT; 1 shows that the command handled
  // the key and exited by itself.
  EXPECT_EQ(Status(), "1\n");
  std::string pane = tmux.Capture();
  EXPECT_NE(pane.find("Error: failed to gather installation options: interrupted"),
            std::string::npos)
      << pane;
  EXPECT_EQ(ReadFile(work / "before"), ReadFile(work / "after"));
  // tmux reports 1 when the pane's cursor is visible, so a cursor hidden during the prompt has
  // been brought back.
  auto cursor = tmux.Cmd({"display-message", "-p", "-t", "s", "#{cursor_flag}"});
  EXPECT_EQ(cursor.out, "1\n");
  ExpectNothingInstalled();
}

TEST_F(InstallPromptsScreen, ClosingTheTerminalInstallsNothing) {
  Launch("");
  tmux.WaitFor("Choose database mode:");
  // The id is written before velmora starts, so it is there once the first question shows. It must
  // be read here because, with the session gone, the outer shell may never write a status to wait
  // for.
  pid_t pid = std::stoi(ReadFile(work / "pid"));
  ASSERT_EQ(tmux.Cmd({"kill-session", "-t", "s"}).status, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Signal 0 sends nothing and only tests whether the process exists. The loop allows ten seconds
  // for the hangup to end it.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the install is still running after its terminal closed";
  ExpectNothingInstalled();
}

// Without a terminal (CI, a pipe) the first question fails at once.
TEST(InstallPromptsNoTerminal, FailsClearlyAndInstallsNothing) {
  TempDir home, fake;
  RunOptions opts;
  const char* path = std::getenv("PATH");
  opts.env = {
      {"VELMORA_HOME_DIR", home / ".velmora"},
      {"HOME", home.path()},
      {"VELMORA_FAKE_DIR", fake.path()},
      {"PATH", std::string(VELMORA_SOURCE_DIR) + "/tests/fakes/bin:" + (path ? path : "/bin")}};
  auto r = RunProcess({BuiltProgram("velmora"), "system", "install", "--skip-verify"}, opts);
  EXPECT_EQ(r.status, 1);
  // Exact equality also rules out other text on standard error; the welcome banner goes to
  // standard output before the question fails.
  EXPECT_EQ(r.err,
            "Error: failed to gather installation options: cannot ask \"Choose database mode\": "
            "standard input is not a terminal\n");
  EXPECT_TRUE(r.out.starts_with("\n🚀 Welcome to Velmora Installation\n")) << r.out;
  EXPECT_FALSE(fs::exists(fake / "calls.log"));
  EXPECT_FALSE(fs::exists(home / ".velmora/installs"));
}

}  // namespace
}  // namespace velmora::testing
