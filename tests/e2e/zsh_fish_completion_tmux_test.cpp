// The zsh and fish completion scripts in real interactive shells: tmux runs
// the shell in a pane, the test types a line and Tab and reads the line back.
// A word typed after the completion shows whether a blank was added.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "e2e/support/tmux.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

struct TabCase {
  std::string typed;
  std::string line;  // after one Tab, before the marker
};

class ShellCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
    fs::create_symlink(BuiltProgram("velmora"), bin / "velmora");
    WriteFile(work / "notes.txt", "n");
    fs::create_directory(work / "docs");
    // Names holding blanks, quotes, ":" and "=".
    fs::create_directory(work / "my dir");
    WriteFile(work / "my dir/f.txt", "f");
    fs::create_directory(work / "sp:c d");
    WriteFile(work / "e=q d.txt", "e");
    WriteFile(work / "it's.txt", "i");
    fs::create_directory(work / "q:it's");
    // In the home directory, reached as "~/".
    WriteFile(home / "mine.txt", "m");
    fs::create_directory(home / "stuff");
    fs::create_directories(home / "w/a:b");
    WriteFile(home / "w/x=y.txt", "x");
  }
  // Starts the shell in the work directory with a private home.
  void Start(const std::string& shell) {
    const std::string cmd = "env -i PATH=" + Q(bin.path() + ":/usr/bin:/bin") +
                            " HOME=" + Q(home.path()) + " VELMORA_HOME_DIR=" + Q(home.path()) +
                            " XDG_CONFIG_HOME=" + Q(home / "config") +
                            " XDG_DATA_HOME=" + Q(home / "data") + " TERM=xterm " + shell;
    auto r =
        tmux.Cmd({"new-session", "-d", "-s", "s", "-x", "200", "-y", "40", "-c", work.path(), cmd});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Runs the set-up line and waits for its end, then empties the screen.
  void Ready(const std::string& setup) {
    tmux.TypeLine(setup + "; echo re''ady");
    ASSERT_NE(tmux.WaitFor("\nready\n").find("\nready\n"), std::string::npos) << tmux.Capture();
    Clear();
  }
  // Empties the line and the screen, and waits until the pane shows only the
  // prompt.
  void Clear() {
    tmux.Keys({"C-u", "C-l"});
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (base::TrimSpace(tmux.Capture()) != ">" && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Types the text, Tab and a marker; the pane must show the line.
  void Expect(const TabCase& c) {
    tmux.Type(c.typed);
    tmux.Keys({"Tab"});
    tmux.Type("X");
    const std::string want = "> " + c.line + "X";
    std::string pane = tmux.WaitFor(want, 5);
    EXPECT_NE(pane.find(want), std::string::npos) << c.typed << "\n" << pane;
    Clear();
  }

  TempDir bin, home, work;
  Tmux tmux{{.name = "velmora-shells"}};
};

// The first case is the session's first Tab.
const std::vector<TabCase> kCases = {
    {"velmora mem", "velmora memory "},
    {"velmora memory ret", "velmora memory retrieve "},
    {"velmora memory retrieve --hnsw-iterative-scan=rel",
     "velmora memory retrieve --hnsw-iterative-scan=relaxed-order "},
    // A flag without a vocabulary completes file names, after "=" too.
    {"velmora memory create --file no", "velmora memory create --file notes.txt "},
    {"velmora memory create --file=no", "velmora memory create --file=notes.txt "},
    {"velmora memory create --file=do", "velmora memory create --file=docs/"},
};

// Names that must be escaped or quoted: the whole name is completed, inside
// a directory too. The two shells differ only in how they go on with a
// quoted value after "=" (fish keeps the quote, zsh escapes instead).
struct NameCase {
  std::string typed;
  std::string zsh;
  std::string fish;  // when it differs from zsh's
};
const std::vector<NameCase> kNameCases = {
    {"velmora memory create --file my\\ d", "velmora memory create --file my\\ dir/"},
    {"velmora memory create --file \"my d", "velmora memory create --file \"my dir/"},
    {"velmora memory create --file 'my d", "velmora memory create --file 'my dir/"},
    {"velmora memory create --file=my\\ d", "velmora memory create --file=my\\ dir/"},
    {"velmora memory create --file=\"my d", "velmora memory create --file=my\\ dir/",
     "velmora memory create --file=\"my dir/"},
    {"velmora system install --dir my\\ d", "velmora system install --dir my\\ dir/"},
    {"velmora memory create --file my\\ dir/", "velmora memory create --file my\\ dir/f.txt "},
    {"velmora memory create --file \"my dir/", "velmora memory create --file \"my dir/f.txt\" "},
    {"velmora memory create --file 'my dir/", "velmora memory create --file 'my dir/f.txt' "},
    {"velmora memory create --file=my\\ dir/", "velmora memory create --file=my\\ dir/f.txt "},
    {"velmora memory create --file it", "velmora memory create --file it\\'s.txt "},
    {"velmora memory create --file sp:c\\ ", "velmora memory create --file sp:c\\ d/"},
    {"velmora memory create --file=e=q", "velmora memory create --file=e=q\\ d.txt "},
    {"velmora system install --dir=q:i", "velmora system install --dir=q:it\\'s/"},
};

// Names beginning with "~/" are completed in the home directory. As a word
// of their own they keep their "~/", which the shell expands there, and a
// directory gets its "/" past a ":" too. After "--flag=", where no shell
// expands "~", zsh writes the home out; fish keeps only what begins as the
// token does, so it offers nothing there rather than a name that does not
// open.
struct HomeCase {
  std::string typed;
  std::string zsh;   // the home written as {home}
  std::string fish;  // when it differs from zsh's
};
const std::vector<HomeCase> kHomeCases = {
    {"velmora memory create --file ~/mi", "velmora memory create --file ~/mine.txt "},
    {"velmora system install --dir ~/stu", "velmora system install --dir ~/stuff/"},
    {"velmora memory create --file ~/w/a:", "velmora memory create --file ~/w/a:b/"},
    {"velmora memory create --file=~/mi", "velmora memory create --file={home}/mine.txt ",
     "velmora memory create --file=~/mi"},
    {"velmora memory create --file=~/w/x=", "velmora memory create --file={home}/w/x=y.txt ",
     "velmora memory create --file=~/w/x="},
    {"velmora system install --dir=~/w/a", "velmora system install --dir={home}/w/a:b/",
     "velmora system install --dir=~/w/a"},
};

// The case a home case is in zsh or in fish, its home written out.
TabCase AtHome(const HomeCase& c, bool fish, const std::string& home) {
  std::string line = fish && !c.fish.empty() ? c.fish : c.zsh;
  if (size_t at = line.find("{home}"); at != std::string::npos) line.replace(at, 6, home);
  return {c.typed, line};
}

class ZshCompletion : public ShellCompletion {
 protected:
  void SetUp() override {
    ShellCompletion::SetUp();
    if (IsSkipped()) return;
    if (access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "zsh is not installed";
    fs::create_directory(home / "zdot");
    fs::create_directory(home / "functions");
    auto script = RunProcess({BuiltProgram("velmora"), "completion", "zsh"});
    ASSERT_EQ(script.status, 0);
    WriteFile(home / "functions/_velmora", script.out);
    Start("ZDOTDIR=" + Q(home / "zdot") + " /usr/bin/zsh -f -i");
  }
  // compinit without its dump file, so that nothing is left behind.
  static constexpr const char* kInit = "PS1='> '; autoload -Uz compinit; compinit -u -D";
};

// Installed on $fpath, the function is autoloaded by the first Tab, which it
// completes as well.
TEST_F(ZshCompletion, AutoloadedFromFpath) {
  Ready("fpath=(" + Q(home / "functions") + " $fpath); " + kInit);
  for (const auto& c : kCases) Expect(c);
}

TEST_F(ZshCompletion, Sourced) {
  Ready(std::string(kInit) + "; source " + Q(home / "functions/_velmora"));
  for (const auto& c : kCases) Expect(c);
  for (const auto& c : kNameCases) Expect({c.typed, c.zsh});
  for (const auto& c : kHomeCases) Expect(AtHome(c, false, home.path()));
}

class FishCompletion : public ShellCompletion {
 protected:
  void SetUp() override {
    ShellCompletion::SetUp();
    if (IsSkipped()) return;
    if (access("/usr/bin/fish", X_OK) != 0) GTEST_SKIP() << "fish is not installed";
    Start("/usr/bin/fish --no-config -i");
  }
};

TEST_F(FishCompletion, Sourced) {
  Ready(
      "function fish_prompt; echo -n '> '; end; set -g fish_autosuggestion_enabled 0; "
      "velmora completion fish | source");
  for (const auto& c : kCases) Expect(c);
  for (const auto& c : kNameCases) Expect({c.typed, c.fish.empty() ? c.zsh : c.fish});
  for (const auto& c : kHomeCases) Expect(AtHome(c, true, home.path()));
}

}  // namespace
}  // namespace velmora::testing
