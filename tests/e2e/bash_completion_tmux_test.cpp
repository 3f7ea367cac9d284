// `source <(velmora completion bash)` in a real interactive bash: tmux runs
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

class BashCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
    if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is not installed";
    std::filesystem::create_symlink(BuiltProgram("velmora"), bin / "velmora");
    WriteFile(work / "notes.txt", "n");
    std::filesystem::create_directory(work / "docs");
    // Names holding bash's word-break characters.
    std::filesystem::create_directory(work / "a:bc");
    WriteFile(work / "x:y=z.txt", "x");
    // Names holding blanks and quotes, which must be escaped or quoted.
    std::filesystem::create_directory(work / "my dir");
    WriteFile(work / "my dir/f.txt", "f");
    std::filesystem::create_directory(work / "sp:c d");
    WriteFile(work / "e=q d.txt", "e");
    WriteFile(work / "it's.txt", "i");
    std::filesystem::create_directory(work / "q:it's");
    const std::string shell = "env -i PATH=" + Q(bin.path() + ":/usr/bin:/bin") +
                              " HOME=" + Q(home.path()) + " VELMORA_HOME_DIR=" + Q(home.path()) +
                              " TERM=xterm INPUTRC=/dev/null /bin/bash --norc --noprofile -i";
    auto r = tmux.Cmd(
        {"new-session", "-d", "-s", "s", "-x", "200", "-y", "40", "-c", work.path(), shell});
    ASSERT_EQ(r.status, 0) << r.err;
    tmux.TypeLine("PS1='> '; source <(velmora completion bash); echo ready");
    ASSERT_NE(tmux.WaitFor("\nready\n").find("\nready\n"), std::string::npos) << tmux.Capture();
    Clear();
  }
  // Empties the line and the screen, and waits until the pane shows only the
  // prompt (its trailing blank is not captured).
  void Clear() {
    tmux.Keys({"C-u", "C-l"});
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (base::TrimSpace(tmux.Capture()) != ">" && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Types text, then each key, then a marker; the pane must show the line.
  void Expect(const std::string& text, std::vector<std::string> keys, const std::string& line) {
    tmux.Type(text);
    tmux.Keys(keys);
    tmux.Type("X");
    const std::string want = "> " + line + "X";
    std::string pane = tmux.WaitFor(want, 5);
    EXPECT_NE(pane.find(want), std::string::npos) << text << "\n" << pane;
    Clear();
  }

  TempDir bin, home, work;
  Tmux tmux{{.name = "velmora-bash"}};
};

TEST_F(BashCompletion, FinishedWordsGetABlankAndFlagValuesComplete) {
  struct Case {
    std::string typed;
    std::vector<std::string> keys;
    std::string line;  // before the marker
  };
  const std::vector<Case> cases = {
      {"velmora mem", {"Tab"}, "velmora memory "},
      {"velmora memory ret", {"Tab"}, "velmora memory retrieve "},
      {"velmora memory retrieve --hnsw-iter",
       {"Tab"},
       "velmora memory retrieve --hnsw-iterative-scan "},
      // The value as the next word and after "=".
      {"velmora memory retrieve --hnsw-iterative-scan str",
       {"Tab"},
       "velmora memory retrieve --hnsw-iterative-scan strict-order "},
      {"velmora memory retrieve --hnsw-iterative-scan=rel",
       {"Tab"},
       "velmora memory retrieve --hnsw-iterative-scan=relaxed-order "},
      {"velmora memory retrieve --hnsw-iterative-scan=o",
       {"Tab"},
       "velmora memory retrieve --hnsw-iterative-scan=off "},
      // A flag without a vocabulary completes file names: a blank after a
      // file, none after a directory.
      {"velmora memory create --file no", {"Tab"}, "velmora memory create --file notes.txt "},
      {"velmora memory create --file=no", {"Tab"}, "velmora memory create --file=notes.txt "},
      {"velmora memory create --file=do", {"Tab"}, "velmora memory create --file=docs/"},
      // File names holding ":" or "=" are completed whole.
      {"velmora system install --dir a:b", {"Tab"}, "velmora system install --dir a:bc/"},
      {"velmora system install --dir=a:b", {"Tab"}, "velmora system install --dir=a:bc/"},
      {"velmora memory create --file x:y", {"Tab"}, "velmora memory create --file x:y=z.txt "},
      {"velmora memory create --file=x:y=", {"Tab"}, "velmora memory create --file=x:y=z.txt "},
      // A blank escaped, double- or single-quoted is part of the name: the
      // whole name is completed, and bash quotes it as it was begun.
      {"velmora memory create --file my\\ d", {"Tab"}, "velmora memory create --file my\\ dir/"},
      {"velmora memory create --file \"my d", {"Tab"}, "velmora memory create --file \"my dir\"/"},
      {"velmora memory create --file 'my d", {"Tab"}, "velmora memory create --file 'my dir'/"},
      {"velmora memory create --file=my\\ d", {"Tab"}, "velmora memory create --file=my\\ dir/"},
      {"velmora memory create --file=\"my d", {"Tab"}, "velmora memory create --file=\"my dir\"/"},
      {"velmora system install --dir my\\ d", {"Tab"}, "velmora system install --dir my\\ dir/"},
      {"velmora system install --dir='my d", {"Tab"}, "velmora system install --dir='my dir'/"},
      {"velmora memory create --file my\\ dir/",
       {"Tab"},
       "velmora memory create --file my\\ dir/f.txt "},
      {"velmora memory create --file \"my dir/",
       {"Tab"},
       "velmora memory create --file \"my dir/f.txt\" "},
      {"velmora memory create --file=my\\ dir/",
       {"Tab"},
       "velmora memory create --file=my\\ dir/f.txt "},
      {"velmora memory create --file it", {"Tab"}, "velmora memory create --file it\\'s.txt "},
      // A blank or a quote together with ":" or "=".
      {"velmora memory create --file sp:c\\ ", {"Tab"}, "velmora memory create --file sp:c\\ d/"},
      {"velmora memory create --file sp:\"c d",
       {"Tab"},
       "velmora memory create --file sp:\"c d/\""},
      {"velmora memory create --file=e=q", {"Tab"}, "velmora memory create --file=e=q\\ d.txt "},
      {"velmora memory create --file e=q\\ ", {"Tab"}, "velmora memory create --file e=q\\ d.txt "},
      {"velmora system install --dir=q:i", {"Tab"}, "velmora system install --dir=q:it\\'s/"},
      // Nothing matches: the line stays as typed.
      {"velmora memory retrieve --hnsw-iterative-scan=zz",
       {"Tab"},
       "velmora memory retrieve --hnsw-iterative-scan=zz"},
  };
  for (const auto& c : cases) Expect(c.typed, c.keys, c.line);
}

// Names in the home directory: "~/" begun as a word of its own is kept, as
// bash expands it there, and a directory gets its "/" past a ":" too. After
// "--flag=", where no shell expands "~", the home is written out; where
// bash's word begins past the "~" (after a second "=" or a ":"), bash cannot
// rewrite it and nothing is offered. Each completed name opens.
TEST_F(BashCompletion, NamesInTheHomeDirectoryOpen) {
  std::filesystem::create_directories(home / "w/a:b");
  WriteFile(home / "w/x=y.txt", "x");
  WriteFile(home / "w/plain.txt", "p");
  const std::string h = home.path();
  struct Case {
    std::string typed;
    std::string line;  // before the marker
  };
  const std::vector<Case> cases = {
      {"velmora memory create --file ~/w/a:", "velmora memory create --file ~/w/a:b/"},
      {"velmora memory create --file ~/w/pl", "velmora memory create --file ~/w/plain.txt "},
      {"velmora memory create --file=~/w/pl",
       "velmora memory create --file=" + h + "/w/plain.txt "},
      {"velmora system install --dir=~/w/a", "velmora system install --dir=" + h + "/w/a:b/"},
      {"velmora system install --dir=~/w/", "velmora system install --dir=" + h + "/w/"},
      {"velmora memory create --file=~/w/x=", "velmora memory create --file=~/w/x="},
      {"velmora memory create --file=~/w/a:", "velmora memory create --file=~/w/a:"},
  };
  for (const auto& c : cases) Expect(c.typed, {"Tab"}, c.line);
  EXPECT_TRUE(std::filesystem::is_regular_file(h + "/w/plain.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(h + "/w/a:b/"));
}

// Tab twice lists the values after "--flag=", and no file names.
TEST_F(BashCompletion, ListsTheValuesAfterTheEqualsSign) {
  tmux.Type("velmora memory retrieve --hnsw-iterative-scan=");
  tmux.Keys({"Tab", "Tab"});
  std::string pane = tmux.WaitFor("strict-order", 5);
  EXPECT_NE(pane.find("off"), std::string::npos) << pane;
  EXPECT_NE(pane.find("relaxed-order"), std::string::npos) << pane;
  EXPECT_NE(pane.find("strict-order"), std::string::npos) << pane;
  EXPECT_EQ(pane.find("notes.txt"), std::string::npos) << pane;
  EXPECT_EQ(pane.find("--hnsw-iterative-scan=off"), std::string::npos) << pane;
}

// Words holding ":" reach the program whole and are completed whole. The
// program is stood in for by a shell function that offers two such values.
TEST_F(BashCompletion, WordsWithColons) {
  tmux.TypeLine(
      "velmora() { local v; for v in ns:alpha ns:beta; do [[ $v == \"${@: -1}\"* ]] && echo $v; "
      "done; }");
  Clear();
  Expect("velmora ns:a", {"Tab"}, "velmora ns:alpha ");
  Expect("velmora get ns:b", {"Tab"}, "velmora get ns:beta ");
  Expect("velmora get ns", {"Tab"}, "velmora get ns:");
}

}  // namespace
}  // namespace velmora::testing
