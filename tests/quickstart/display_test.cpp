#include "quickstart/display.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "quickstart/run.h"
#include "support/env_lookup.h"
#include "support/run.h"
#include "tui/style.h"

namespace velmora::quickstart {
namespace {

constexpr const char* kRunID = "0b8a3c52-6f0e-4d5c-9a57-3f1e2d4c5b6a";

quickstart::Run planned(const char* provider, bool withSpace = true) {
  const RunSources fixed{.newID = [] { return Result<std::string>(kRunID); },
                         .now =
                             [] {
                               return base::Timestamp{1765843200, 0};
                             }};
  auto run = NewRun("https://localhost:9090", Plan{provider, "", withSpace}, fixed);
  return *run;
}

// A run after a pass: embedder created, LLM failed, reranker reused without
// a verified key, space blocked.
quickstart::Run finished() {
  quickstart::Run run = planned("dashscope");
  run.Phase = "finished";
  Step& e = run.Steps[0];
  e.Status = "succeeded";
  e.ResourceID = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  e.KeyVerified = true;
  Step& l = run.Steps[1];
  l.Status = "failed";
  l.LatencyMS = 120;
  l.FailureKind = "auth_error";
  l.Error = "The provider rejected the API key. Check the key and retry. invalid key";
  Step& r = run.Steps[2];
  r.Status = "reused";
  r.ReusedFrom = "existing";
  r.ResourceID = "1d444840-9dc0-11d1-b245-5ffdce74fad2";
  r.LatencyMS = 33;
  run.Steps[3].Status = "blocked";
  run.Warnings = {"Could not list spaces for reuse: unavailable"};
  return run;
}

quickstartNextCommands commands() {
  quickstartNextCommands c;
  c.Retry = "velmora --server https://localhost:9090 system quickstart retry " +
            std::string(kRunID) + " --cred-api-key-prompt --output table";
  c.RetryNote = "Retry prompts for the provider API key again.";
  c.Undo = "velmora --server https://localhost:9090 system quickstart undo " + std::string(kRunID) +
           " --output table";
  return c;
}

std::string plan(const quickstart::Run& run, int width, bool dryRun = true) {
  std::ostringstream out;
  quickstartDisplay d(out, width, ColorDepth::kNone);
  EXPECT_TRUE(renderQuickstartPlanScreen(d, run, dryRun));
  return out.str();
}

std::string result(const quickstart::Run& run, int width, const Error* err) {
  std::ostringstream out;
  quickstartDisplay d(out, width, ColorDepth::kNone);
  EXPECT_TRUE(renderQuickstartResultScreen(d, run, err, commands()));
  return out.str();
}

// Compares with tests/quickstart/golden/<name>; VELMORA_UPDATE_GOLDEN=1
// rewrites the file instead.
void expectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(VELMORA_SOURCE_DIR) + "/tests/quickstart/golden/" + name;
  if (std::getenv("VELMORA_UPDATE_GOLDEN") != nullptr) {
    velmora::testing::WriteFile(path, got);
    return;
  }
  EXPECT_EQ(got, velmora::testing::ReadFile(path)) << name;
}

TEST(DisplayGoldenTest, PlanScreens) {
  // Wide enough for every cell; narrow, where the configuration wraps.
  expectGolden("plan_dashscope_100.txt", plan(planned("dashscope"), 100));
  expectGolden("plan_dashscope_60.txt", plan(planned("dashscope"), 60));
  // Unavailable steps, a skipped space and the note of an applied run.
  expectGolden("plan_gemini_nospace_applied.txt", plan(planned("gemini", false), 100, false));
}

// Too narrow for the columns: the rows as labels and values, the values
// beside their labels (40 columns) or below them (20).
TEST(DisplayGoldenTest, NarrowPlanScreens) {
  expectGolden("plan_dashscope_40.txt", plan(planned("dashscope"), 40));
  expectGolden("plan_openai_20.txt", plan(planned("openai"), 20));
}

// However narrow the display, a table wraps its cells at blanks, or a word
// wider than its column after its hyphens and slashes: no line is wider than
// the display, and every piece of a word that fits a line stays whole, the
// headers' words too (never one letter per row).
TEST(DisplayTest, NarrowTablesKeepWholeWords) {
  std::vector<std::pair<std::string, quickstart::Run>> screens;
  for (std::string_view provider : Providers) {
    screens.emplace_back(std::string(provider), planned(std::string(provider).c_str()));
  }
  screens.emplace_back("result", finished());
  for (const auto& [name, run] : screens) {
    const bool isPlan = name != "result";
    // The words of the cells, broken where a word too long for a line may be.
    std::vector<std::string> pieces = {"Resource", "Status"};
    pieces.push_back(isPlan ? "Configuration" : "Test");
    for (const Step& s : run.Steps) {
      std::string text = (isPlan ? quickstartPreviewDetails(s) : quickstartTestTime(s)) + " " +
                         s.Kind + " " + s.Status;
      std::replace(text.begin(), text.end(), '\n', ' ');
      for (const std::string& word : base::Split(text, " ")) {
        size_t from = 0;
        for (size_t i = 0; i + 1 < word.size(); ++i) {
          const bool mark = word[i] == '-' || word[i] == '/';
          if (mark && word[i + 1] != '/' && word[i + 1] != '-' &&
              word.find_first_not_of("-/", from) < i) {
            pieces.push_back(word.substr(from, i + 1 - from));
            from = i + 1;
          }
        }
        pieces.push_back(word.substr(from));
      }
    }
    for (int width = 20; width <= 100; ++width) {
      SCOPED_TRACE(name + " at " + std::to_string(width));
      const std::string screen = isPlan ? plan(run, width) : result(run, width, nullptr);
      // The table, from the blank line before it to the one after.
      const size_t from = screen.find("\n\n");
      const std::string table = screen.substr(from, screen.find("\n\n", from + 2) - from);
      for (const std::string& line : base::Split(table, "\n")) {
        EXPECT_LE(tui::DisplayWidth(line), width) << line;
      }
      for (const std::string& piece : pieces) {
        if (tui::DisplayWidth(piece) > width - 5) continue;
        EXPECT_NE(table.find(piece), std::string::npos) << piece << "\n" << table;
      }
    }
  }
}

// A word too wide for its column is broken between graphemes, never inside
// one: no line holds half of a flag or an emoji without its skin tone.
TEST(DisplayTest, NarrowTablesBreakWordsBetweenGraphemes) {
  const std::string flag = "\U0001F1E9\U0001F1EA", thumb = "\U0001F44D\U0001F3FD";
  std::string word;
  for (int i = 0; i < 12; ++i) word += i % 2 == 0 ? flag : thumb;
  quickstart::Run run = planned("openai");
  run.Steps[0].Kind = word;
  auto count = [](std::string_view line, std::string_view what) {
    size_t n = 0;
    for (size_t at = line.find(what); at != std::string_view::npos; at = line.find(what, at + 1))
      ++n;
    return n;
  };
  for (int width = 20; width <= 60; ++width) {
    SCOPED_TRACE("at " + std::to_string(width));
    const std::string screen = plan(run, width);
    // The table, from the blank line before it to the one after.
    const size_t from = screen.find("\n\n");
    const std::string table = screen.substr(from, screen.find("\n\n", from + 2) - from);
    ASSERT_NE(table.find(flag), std::string::npos) << screen;
    for (const std::string& line : base::Split(table, "\n")) {
      EXPECT_LE(tui::DisplayWidth(line), width) << line;
      // Regional indicators come in pairs; every skin tone follows its thumb.
      EXPECT_EQ(count(line, "\xF0\x9F\x87") % 2, 0u) << line;
      EXPECT_EQ(count(line, "\U0001F3FD"), count(line, thumb)) << line;
    }
  }
}

TEST(DisplayGoldenTest, ResultScreens) {
  Error incomplete("quick start is incomplete");
  expectGolden("result_attention_100.txt", result(finished(), 100, &incomplete));
  expectGolden("result_79.txt", result(finished(), 79, nullptr));
  // 80 columns already take the four-column table with the IDs inside.
  const std::string at80 = result(finished(), 80, nullptr);
  EXPECT_NE(at80.find("Resource ID"), std::string::npos);
  EXPECT_EQ(at80.find("Resource IDs"), std::string::npos);
}

TEST(DisplayTest, TitlesFollowErrorAndPhase) {
  quickstart::Run run = finished();
  Error err("boom");
  run.Phase = "rolled_back";
  EXPECT_TRUE(result(run, 100, &err).starts_with("Quickstart needs attention\n"));
  EXPECT_TRUE(result(run, 100, nullptr).starts_with("Quickstart undone\n"));
  run.Phase = "key_rejected";
  EXPECT_TRUE(result(run, 100, nullptr).starts_with("Quickstart results\n"));
  // No IDs on a narrow display: no "Resource IDs" heading either.
  for (Step& s : run.Steps) s.ResourceID.clear();
  EXPECT_EQ(result(run, 60, nullptr).find("Resource IDs"), std::string::npos);
}

TEST(DisplayTest, MeasuresTheOutput) {
  const base::EnvLookup env = velmora::testing::FixedEnv({{"TERM", "xterm-256color"}});
  std::ostringstream pipe;
  quickstartDisplay toPipe = newQuickstartDisplay(
      pipe, {}, [](int) { return std::optional<int>(80); }, env);
  EXPECT_EQ(toPipe.width(), 100);
  EXPECT_EQ(toPipe.depth(), ColorDepth::kNone);
  // A stream that says it is a terminal is measured on the descriptor it
  // names, whatever the stream is.
  const struct {
    std::optional<int> cols;
    int want;
  } cases[] = {{300, 120}, {79, 79}, {0, 100}, {std::nullopt, 100}};
  for (const auto& c : cases) {
    std::ostringstream screen;
    std::vector<int> asked;
    auto columns = [&](int fd) {
      asked.push_back(fd);
      return c.cols;
    };
    quickstartDisplay d = newQuickstartDisplay(screen, {.fd = 7, .terminal = true}, columns, env);
    EXPECT_EQ(d.width(), c.want);
    EXPECT_EQ(d.depth(), ColorDepth::k256);
    EXPECT_EQ(asked, std::vector<int>{7});
  }
  EXPECT_EQ(base::OutputColorDepth(-1, base::ColorPolicy::kTerminal, env), ColorDepth::kNone);
  EXPECT_EQ(base::OutputColorDepth(
                1, base::ColorPolicy::kTerminal,
                velmora::testing::FixedEnv({{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}})),
            ColorDepth::kNone);
}

TEST(DisplayTest, ColoursPerDepth) {
  const struct {
    ColorDepth depth;
    std::string headerRule, rowRule;
  } cases[] = {
      {ColorDepth::k16, "\x1b[90m", "\x1b[90m"},
      {ColorDepth::k256, "\x1b[38;5;245m", "\x1b[38;5;240m"},
      {ColorDepth::kTrueColor, "\x1b[38;2;138;138;138m", "\x1b[38;2;88;88;88m"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    quickstartDisplay d(out, 100, c.depth);
    ASSERT_TRUE(d.heading("Title"));
    ASSERT_TRUE(
        d.table({"Resource", "Status"}, {{"embedder", "succeeded"}, {"space", "skipped"}}, 1));
    const std::string s = out.str();
    EXPECT_TRUE(s.starts_with("\x1b[1;36mTitle\x1b[0m\n")) << s;
    EXPECT_NE(s.find(c.headerRule + "\xE2\x94\x81"), std::string::npos);
    EXPECT_NE(s.find(c.rowRule + "\xE2\x94\x80"), std::string::npos);
    EXPECT_NE(s.find("\x1b[1mResource\x1b[0m"), std::string::npos);
    EXPECT_NE(s.find("\x1b[32msucceeded\x1b[0m"), std::string::npos);
    EXPECT_NE(s.find("\x1b[90mskipped\x1b[0m"), std::string::npos);
  }
}

TEST(DisplayTest, CellsAndWidths) {
  const struct {
    const char* status;
    Color want;
  } colours[] = {{"succeeded", Color::kGreen},
                 {"keep", Color::kGreen},
                 {"delete", Color::kRed},
                 {"testing", Color::kCyan},
                 {"check ownership", Color::kYellow},
                 {"skipped", Color::kGrey},
                 {"removed", Color::kGrey}};
  for (const auto& c : colours) EXPECT_EQ(quickstartStatusColor(c.status), c.want) << c.status;

  Step s{.Kind = "embedder", .Status = "succeeded"};
  EXPECT_EQ(quickstartTestTime(s), "0 ms");
  s.Status = "failed";
  EXPECT_EQ(quickstartTestTime(s), "\xE2\x80\x94");
  s.LatencyMS = 120;
  EXPECT_EQ(quickstartTestTime(s), "120 ms");
  EXPECT_EQ(quickstartTestTime(Step{.Kind = "space", .Status = "succeeded"}), "\xE2\x80\x94");

  // Wide characters take two cells: the column is sized and wrapped by
  // cells, not bytes.
  std::ostringstream out;
  quickstartDisplay d(out, 20, ColorDepth::kNone);
  ASSERT_TRUE(d.table(
      {"Resource", "Name"},
      {{"space", "\xE6\x96\x87\xE6\xA1\xA3\xE6\x96\x87\xE6\xA1\xA3\xE6\x96\x87\xE6\xA1\xA3"}}, -1));
  EXPECT_EQ(out.str(),
            "\n"
            "  Resource   Name\n"
            " \xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81"
            "\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81 \xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81"
            "\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\n"
            "  space      \xE6\x96\x87\xE6\xA1\xA3\xE6\x96\x87\n"
            "             \xE6\xA1\xA3\xE6\x96\x87\xE6\xA1\xA3\n\n");
  // Server-supplied text loses its control characters.
  Step named{.Kind = "space",
             .Spec = Spec{.Kind = "space", .Name = "evil\x1b[2Jname"},
             .Status = "planned"};
  EXPECT_EQ(quickstartPreviewDetails(named), "evil\\x1b[2Jname");
}

TEST(DisplayTest, PreviewJSON) {
  std::ostringstream out;
  ASSERT_TRUE(renderQuickstartPreview(out, {}, planned("openai"), "json", true, nullptr, nullptr));
  const std::string s = out.str();
  EXPECT_TRUE(s.starts_with(
      R"({"dryRun":true,"serverUrl":"https://localhost:9090","plan":{"provider":"OPENAI","spaceName":"My first space","withSpace":true},"steps":[{"kind":"embedder",)"))
      << s;
  EXPECT_EQ(s.find('\n'), s.size() - 1);
  EXPECT_EQ(s.find("runId"), std::string::npos);
}

}  // namespace
}  // namespace velmora::quickstart
