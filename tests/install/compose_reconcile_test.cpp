// The compose line editor and the reconcilers of the server's environment
// entries and healthcheck, on small texts and on an older release's file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fakes/recording_logger.h"
#include "install/compose_editor.h"
#include "install/compose_reconcile.h"
#include "install/compose_templates.h"
#include "install/install_test_util.h"

namespace velmora::install {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

// The unnamed namespace gives this helper internal linkage, so a function of the same name in
// another test source does not clash with it at link time.
std::string testdata(const std::string& name) {
  return ReadFile(std::string(VELMORA_SOURCE_DIR) + "/tests/install/testdata/" + name);
}

// The search resumes behind the inserted text. Turning "\n" into "\r\n" therefore ends: in "a\n"
// the match is at 1 and the next search starts at 3, past the newline just written. The pattern
// must not be empty, as an empty one would match at each position without end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A failed stat leaves the zeroed struct alone and gives 0, so a missing file cannot pass for one
// with the expected permissions.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ComposeLineEditor, SplitsLinesKeepingOffsetsAndEndings) {
  // A carriage return belongs to the ending when a newline follows or the text stops there; in the
  // middle of a line, as in "x\ry", it is ordinary text. Empty input has no lines at all, and a
  // final newline does not open another one.
  struct Case {
    std::string in;
    std::vector<std::string> texts;
    std::vector<std::string> endings;
  } cases[] = {
      {"", {}, {}},
      {"a\n", {"a"}, {"\n"}},
      {"a\r\nb", {"a", "b"}, {"\r\n", ""}},
      {"a\n\nb\r", {"a", "", "b"}, {"\n", "\n", "\r"}},
      {"x\ry\n", {"x\ry"}, {"\n"}},
  };
  for (const auto& c : cases) {
    auto lines = composeLines(c.in);
    ASSERT_EQ(lines.size(), c.texts.size()) << c.in;
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, c.texts[i]);
      // The text runs from start to bodyEnd and the ending from bodyEnd to end. In "a\r\nb" the
      // first line has the offsets 0, 1 and 3, the second 3, 4 and 4.
      EXPECT_EQ(c.in.substr(lines[i].bodyEnd, lines[i].end - lines[i].bodyEnd), c.endings[i]);
      joined += c.in.substr(lines[i].start, lines[i].end - lines[i].start);
    }
    // The slices put together give the input back, so offsets leave no gap or overlap. An editor
    // that inserts at these offsets can rely on that to keep the remaining bytes unchanged.
    EXPECT_EQ(joined, c.in);
  }
}

TEST(ComposeLineEditor, BlocksKeysAndLineEndings) {
  std::string text =
      "services:\n"
      "  server:\n"
      "    image: x\n"
      "\n"
      "# a comment at column 0 stays inside\n"
      "    environment:\n"
      "      A: 1\n"
      "\tB: tab\n"
      "  db:\n"
      "    image: y\n";
  auto lines = composeLines(text);
  int n = static_cast<int>(lines.size());
  // A tab does not indent: "\tB" ends the server block.
  EXPECT_EQ(findComposeBlock(lines, "  server:", 2, 0, n), std::make_pair(1, 7));
  EXPECT_EQ(findComposeBlock(lines, "    environment:", 4, 2, 7), std::make_pair(5, 7));
  EXPECT_EQ(findComposeBlock(lines, "    image: x", 4, 0, n), std::make_pair(2, 5));
  // A header has to equal the whole line, so "    image:" does not find "    image: x". No match
  // gives (-1, -1).
  EXPECT_EQ(findComposeBlock(lines, "    image:", 4, 0, n), std::make_pair(-1, -1));
  // Two equal headers are reported like none, because a caller could not tell which block to edit.
  auto twice = composeLines("  server:\n  server:\n");
  EXPECT_EQ(findComposeBlock(twice, "  server:", 2, 0, 2), std::make_pair(-1, -1));

  // An empty result means that the line is no plain key at exactly this indent. Quoted, dotted and
  // dashed names are rejected along with list items, which later makes the reconciler refuse such
  // a file instead of guessing.
  struct Key {
    std::string text, indent, want;
  } keys[] = {
      {"      DB_URL: ${DB_URL}", "      ", "DB_URL"},
      {"      OTEL_SDK_DISABLED:", "      ", "OTEL_SDK_DISABLED"},
      {"        DEEP: x", "      ", ""},
      {"      \"QUOTED\": x", "      ", ""},
      {"      a.b: x", "      ", ""},
      {"      a-b: x", "      ", ""},
      {"      - A=1", "      ", ""},
      {"      :x", "      ", ""},
      {"     FIVE: x", "      ", ""},
  };
  for (const auto& k : keys) EXPECT_EQ(composeMappingKey(k.text, k.indent), k.want) << k.text;
  EXPECT_EQ(leadingSpaces("   "), 3);
  EXPECT_EQ(leadingSpaces("\t  x"), 0);

  // A line without a newline of its own takes the style of the text before it: the last line of
  // "a\r\nb" gets "\r\n". A lone "\r" at the end is not copied, so "a\nb\r" still gives "\n".
  struct Ending {
    std::string content;
    int line;
    std::string want;
  } endings[] = {
      {"a\nb\n", 0, "\n"}, {"a\r\nb\r\n", 1, "\r\n"}, {"a\r\nb", 1, "\r\n"},
      {"a\nb", 1, "\n"},   {"a\r\nb\r", 1, "\r\n"},   {"a\nb\r", 1, "\n"},
  };
  for (const auto& e : endings) {
    auto ls = composeLines(e.content);
    EXPECT_EQ(lineEnding(e.content, ls[e.line]), e.want) << e.content;
  }
}

TEST(ComposeEnvironment, TemplateYieldsTheManagedSettings) {
  auto m = templateManagedServerSettings();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->stopGracePeriod, "    stop_grace_period: 30s");
  // The size is asserted before front() and back() are used, since both are undefined on an empty
  // vector.
  ASSERT_EQ(m->environment.size(), 57u);
  EXPECT_EQ(m->environment.front().key, "DB_URL");
  EXPECT_EQ(m->environment.front().mapping, "      DB_URL: ${DB_URL}");
  EXPECT_EQ(m->environment.back().key, "VELMORA_TLS_ACME_STORAGE_DIR");
  std::vector<std::string> commented;
  // Comment lines belong to the entry below them and travel with it when it is inserted. Each item
  // here is the key with its number of comment lines, such as "OTEL_SDK_DISABLED:2".
  for (const auto& e : m->environment) {
    if (!e.comments.empty()) commented.push_back(e.key + ":" + std::to_string(e.comments.size()));
  }
  EXPECT_EQ(commented,
            (std::vector<std::string>{"OTEL_SDK_DISABLED:2", "VELMORA_TLS_ACME_ENABLED:1"}));

  // The second text lacks a grace period as well, yet the error is about the environment, so that
  // block is looked up first. The last one shows that comments alone do not make an entry.
  struct Bad {
    std::string text, err;
  } bad[] = {
      {"services:\n  db:\n", "no unique \"server:\" block"},
      {"  server:\n    image: x\n", "no unique server \"environment:\" block"},
      {"  server:\n    environment:\n      A: 1\n", "server block has no stop_grace_period"},
      {"  server:\n    stop_grace_period: 1s\n    environment:\n      # only a comment\n",
       "server environment block is empty"},
  };
  for (const auto& b : bad) {
    auto r = managedServerSettingsOf(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.err);
  }
}

// The older release's file: its environment ends at DB_PASSWORD and it has no
// grace period.
TEST(ComposeEnvironment, AddsEveryMissingSettingInTemplateOrder) {
  auto m = templateManagedServerSettings();
  ASSERT_TRUE(m);
  std::string legacy = testdata("compose-legacy.yml");
  auto r = reconcileServerSettings(legacy, *m);
  ASSERT_TRUE(r.recognized);
  // The old file already has DB_URL, DB_USER and DB_PASSWORD, so 54 of the 57 entries are missing;
  // the grace period makes 55.
  ASSERT_EQ(r.added.size(), 55u);
  EXPECT_EQ(r.added[0], "stop_grace_period");
  EXPECT_EQ(r.added[1], "DB_STARTUP_MAX_ATTEMPTS");
  EXPECT_EQ(r.added.back(), "VELMORA_TLS_ACME_STORAGE_DIR");
  EXPECT_NE(r.merged.find("    container_name: velmora-alpha-server\n"
                          "    stop_grace_period: 30s\n"
                          "    ports:\n"),
            std::string::npos);
  // The new entries follow DB_PASSWORD, comments included, up to the next key.
  std::string tmpl(dockerComposeTemplate);
  auto from = tmpl.find("      DB_STARTUP_MAX_ATTEMPTS:");
  auto to = tmpl.find("    restart:", from);
  EXPECT_NE(r.merged.find("      DB_PASSWORD: ${DB_PASSWORD}\n" + tmpl.substr(from, to - from) +
                          "    restart: unless-stopped\n"),
            std::string::npos);
  // The 27 is the grace period line: 26 characters and its newline. With the copied entries it
  // accounts for all the growth, so nothing else was added or removed.
  EXPECT_EQ(r.merged.size(), legacy.size() + tmpl.substr(from, to - from).size() + 27);

  // Its own output needs nothing more.
  auto again = reconcileServerSettings(r.merged, *m);
  EXPECT_TRUE(again.recognized);
  EXPECT_TRUE(again.added.empty());
  EXPECT_EQ(again.merged, r.merged);

  // With CRLF endings every inserted line ends with CRLF too.
  std::string crlf = replaceAll(legacy, "\n", "\r\n");
  // The managed settings are stored without line endings, so the same object serves both styles
  // and the ending is chosen at insertion.
  auto c = reconcileServerSettings(crlf, *m);
  EXPECT_EQ(c.merged, replaceAll(r.merged, "\n", "\r\n"));
}

// A server block with the grace period and the given environment lines.
std::string serverWith(const std::vector<std::string>& env) {
  // The grace period is already there, so any difference after reconciling comes from the
  // environment entries.
  std::string s =
      "services:\n  server:\n    image: x\n    container_name: velmora-a-server\n"
      "    stop_grace_period: 30s\n    environment:\n";
  for (const auto& l : env) s += l + "\n";
  return s + "    restart: unless-stopped\n";
}

// The template's environment lines (comments included) without the keys
// dropped, with extra lines placed after the line of key `after`.
std::vector<std::string> templateEnv(const managedServerSettings& m,
                                     const std::vector<std::string>& drop,
                                     const std::string& after = "",
                                     const std::vector<std::string>& extra = {}) {
  // The extra lines are placed even when the key they follow is itself dropped. With the default
  // empty key nothing matches and no extra line appears.
  std::vector<std::string> out;
  for (const auto& e : m.environment) {
    if (std::find(drop.begin(), drop.end(), e.key) == drop.end()) {
      out.insert(out.end(), e.comments.begin(), e.comments.end());
      out.push_back(e.mapping);
    }
    if (e.key == after) out.insert(out.end(), extra.begin(), extra.end());
  }
  return out;
}

TEST(ComposeEnvironment, PlacesEntriesAfterTheNearestManagedKey) {
  auto m = templateManagedServerSettings();
  ASSERT_TRUE(m);
  const std::string own = "      MY_OWN_SETTING: 1";
  // A missing entry goes behind the closest managed key that precedes it in the template. When the
  // first three are gone there is no such key, and they go directly below the environment header.
  struct Case {
    std::string name;
    std::vector<std::string> missing;
    std::string userAfter;  // a user entry after this key
    std::vector<std::string> added;
  } cases[] = {
      {"one missing", {"JAVA_TOOL_OPTIONS"}, "", {"JAVA_TOOL_OPTIONS"}},
      {"after an earlier key",
       {"DB_STARTUP_MAX_ATTEMPTS", "DB_STARTUP_RETRY_TIMEOUT_SECONDS", "JAVA_TOOL_OPTIONS"},
       "",
       {"DB_STARTUP_MAX_ATTEMPTS", "DB_STARTUP_RETRY_TIMEOUT_SECONDS", "JAVA_TOOL_OPTIONS"}},
      {"after the header",
       {"DB_URL", "DB_USER", "DB_PASSWORD"},
       "",
       {"DB_URL", "DB_USER", "DB_PASSWORD"}},
      {"never after a user entry",
       {"JAVA_TOOL_OPTIONS"},
       "DB_STARTUP_RETRY_TIMEOUT_SECONDS",
       {"JAVA_TOOL_OPTIONS"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra;
    if (!c.userAfter.empty()) extra.push_back(own);
    // In the last case the file reads DB_STARTUP_RETRY_TIMEOUT_SECONDS, MY_OWN_SETTING. The
    // restored JAVA_TOOL_OPTIONS is put between the two, so the expected text has the user's line
    // behind JAVA_TOOL_OPTIONS instead.
    std::string before = serverWith(templateEnv(*m, c.missing, c.userAfter, extra));
    // Where the user entry sits after the fix: right behind the key it followed,
    // the restored entries before it.
    std::string want =
        serverWith(templateEnv(*m, {}, c.userAfter.empty() ? "" : "JAVA_TOOL_OPTIONS", extra));
    auto r = reconcileServerSettings(before, *m);
    ASSERT_TRUE(r.recognized) << c.name;
    EXPECT_EQ(r.added, c.added) << c.name;
    EXPECT_EQ(r.merged, want) << c.name;
  }
}

TEST(ComposeEnvironment, GracePeriodAnchorsAndFinalLine) {
  auto m = templateManagedServerSettings();
  ASSERT_TRUE(m);
  // The environment is complete, which leaves the grace period as the one thing to add. These
  // cases pin its place: behind the first image line when there is no container_name, or right
  // below the server header when both are absent.
  auto env = templateEnv(*m, {});
  std::string envText;
  for (const auto& l : env) envText += l + "\n";
  struct Case {
    std::string before, after;
  } cases[] = {
      {"  server:\n    image: a\n    image: b\n    environment:\n" + envText,
       "  server:\n    image: a\n    stop_grace_period: 30s\n    image: b\n    environment:\n" +
           envText},
      {"  server:\n    ports: []\n    environment:\n" + envText,
       "  server:\n    stop_grace_period: 30s\n    ports: []\n    environment:\n" + envText},
      // A value continued on deeper lines stays whole.
      {"  server:\n    container_name: >\n      velmora-a\n    environment:\n" + envText,
       "  server:\n    container_name: >\n      velmora-a\n    stop_grace_period: 30s\n"
       "    environment:\n" +
           envText},
  };
  for (const auto& c : cases) {
    auto r = reconcileServerSettings(c.before, *m);
    ASSERT_TRUE(r.recognized) << c.before;
    EXPECT_EQ(r.added, std::vector<std::string>{"stop_grace_period"});
    EXPECT_EQ(r.merged, c.after);
  }
  // The anchor is the last line and has no line ending: one is written first.
  std::string noFinal = serverWith(templateEnv(*m, {"VELMORA_TLS_ACME_STORAGE_DIR"}));
  // Cutting one character before restart also removes the newline of the last entry. Since the
  // dropped key is the template's last, the anchor is now an unterminated final line.
  noFinal.resize(noFinal.find("    restart:") - 1);
  auto r = reconcileServerSettings(noFinal, *m);
  EXPECT_EQ(r.merged, noFinal + "\n" + m->environment.back().mapping + "\n");
  // The anchor has no ending to copy, so both the separator and the new line's ending must follow
  // the CRLF used earlier in the text.
  auto rc = reconcileServerSettings(replaceAll(noFinal, "\n", "\r\n"), *m);
  EXPECT_EQ(rc.merged,
            replaceAll(noFinal, "\n", "\r\n") + "\r\n" + m->environment.back().mapping + "\r\n");
  // Continuation lines of a value neither count as keys nor stop the edit;
  // what follows the entry goes after them.
  std::string cont = serverWith(
      {"      DB_URL: >-", "        jdbc:postgresql://db/x", "", "        ?sslmode=disable"});
  auto rr = reconcileServerSettings(cont, *m);
  ASSERT_TRUE(rr.recognized);
  // DB_URL is the one key present, so 56 of 57 are added. The blank line inside its value does not
  // end it: DB_USER has to follow the ?sslmode line, or the URL would be cut in half.
  EXPECT_EQ(rr.added.size(), 56u);
  EXPECT_NE(rr.merged.find("        ?sslmode=disable\n      DB_USER: ${DB_USER}\n"),
            std::string::npos);
}

TEST(ComposeEnvironment, RefusesLayoutsItCannotEditSafely) {
  auto m = templateManagedServerSettings();
  ASSERT_TRUE(m);
  std::string legacy = testdata("compose-legacy.yml");
  // Each case spoils one spot of a file that is otherwise recognized. A refusal has to return the
  // input unchanged, even where some settings could still have been placed.
  struct Case {
    std::string name, from, to;
  } cases[] = {
      {"list form", "      DB_URL: ${DB_URL}", "      - DB_URL=${DB_URL}"},
      {"quoted key", "      DB_URL: ${DB_URL}", "      \"DB_URL\": ${DB_URL}"},
      {"dotted key", "      DB_URL: ${DB_URL}", "      DB.URL: ${DB_URL}"},
      {"five spaces", "      DB_URL: ${DB_URL}", "     DB_URL: ${DB_URL}"},
      {"commented header", "  server:\n", "  server: # the API\n"},
      {"two server headers", "  db:\n", "  server:\n"},
      {"no environment", "    environment:\n      DB_URL", "    env:\n      DB_URL"},
  };
  for (const auto& c : cases) {
    std::string text = legacy;
    auto at = text.find(c.from);
    // A fixture that no longer contains the pattern should fail here by name, before replace
    // throws on an npos position.
    ASSERT_NE(at, std::string::npos) << c.name;
    text.replace(at, c.from.size(), c.to);
    auto r = reconcileServerSettings(text, *m);
    EXPECT_FALSE(r.recognized) << c.name;
    EXPECT_EQ(r.merged, text) << c.name;
  }
}

TEST(ComposeEnvironment, StepWritesOnceAndKeepsPermissions) {
  TempDir dir;
  std::string path = dir / "docker-compose.yml";
  // One step object runs four times against the same path: with no file, with the old file, with
  // its own result, and with a list-form environment. Run succeeds each time, so a file that
  // cannot be edited yields a warning and does not stop the caller.
  step_ReconcileComposeEnvironment step(dir.path(), nullptr);
  EXPECT_EQ(step.GetName(), "Reconcile Compose Environment");

  fakes::RecordingLogger missing;
  ASSERT_TRUE(step.Run(missing));
  auto warn = missing.Of("warning");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_TRUE(warn[0].starts_with(
      "Could not safely update " + path +
      "; make sure services.server forwards these lines from a fresh install (stop_grace_period "
      "under services.server, the rest under services.server.environment), then run `velmora "
      "system stop` and `velmora system start`:\n    stop_grace_period: 30s\n      DB_URL: "
      "${DB_URL}\n      DB_USER: ${DB_USER}\n"))
      << warn[0];
  // The warning lists the lines to add by hand, from the grace period to the last entry. The
  // template's comments are left out, as the check for "#" shows.
  EXPECT_TRUE(
      warn[0].ends_with("\n      VELMORA_TLS_ACME_STORAGE_DIR: ${VELMORA_TLS_ACME_STORAGE_DIR:-}"));
  EXPECT_EQ(warn[0].find("#"), std::string::npos);

  WriteFile(path, testdata("compose-legacy.yml"));
  ::chmod(path.c_str(), 0640);
  // The file was set to 0640 just before, and the rewrite has to keep those bits instead of
  // falling back to a default mode.
  fakes::RecordingLogger first;
  ASSERT_TRUE(step.Run(first));
  auto ok = first.Of("success");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_TRUE(
      ok[0].starts_with("Updated Docker Compose with 55 missing server setting(s): "
                        "stop_grace_period, DB_STARTUP_MAX_ATTEMPTS, "))
      << ok[0];
  EXPECT_EQ(modeOf(path), 0640u);
  std::string written = ReadFile(path);

  // The second run takes the file the first one wrote and must find nothing to add, so repeated
  // upgrades do not pile up entries.
  fakes::RecordingLogger second;
  ASSERT_TRUE(step.Run(second));
  EXPECT_EQ(second.Of("success"),
            std::vector<std::string>{"Docker Compose already forwards every "
                                     "server setting a fresh install forwards"});
  EXPECT_EQ(ReadFile(path), written);

  // Changing DB_USER alone to list form is enough for a refusal; the other entries remain valid
  // mappings.
  std::string listForm =
      replaceAll(testdata("compose-legacy.yml"), "      DB_USER: ", "      - DB_USER=");
  WriteFile(path, listForm);
  fakes::RecordingLogger refused;
  ASSERT_TRUE(step.Run(refused));
  EXPECT_EQ(refused.Of("warning").size(), 1u);
  EXPECT_EQ(ReadFile(path), listForm);
}

// What a fresh install writes, in every TLS mode, needs none of the three.
TEST(ComposeReconcilers, FreshInstallsNeedNothing) {
  auto m = templateManagedServerSettings();
  auto h = templateServerHealthcheck();
  ASSERT_TRUE(m && h);
  // These golden files are the ones the rendering test compares with RenderComposeFile, so they
  // equal what an install writes. A template change that a reconciler does not accept as current
  // shows up here.
  for (std::string name : {"compose-plain.yml", "compose-self-signed.yml", "compose-custom.yml"}) {
    std::string text = testdata(name);
    auto env = reconcileServerSettings(text, *m);
    EXPECT_TRUE(env.recognized) << name;
    EXPECT_TRUE(env.added.empty()) << name;
    auto lines = composeLines(text);
    int test = findServerHealthcheckTest(lines);
    // A negative index means that no unique test line was found, so this must hold before the
    // index is used below.
    ASSERT_GE(test, 0) << name;
    EXPECT_EQ(lines[test].text, h->test) << name;
    auto scratch = reconcileComposeScratch(text, "");
    EXPECT_EQ(scratch.reason, kScratchAlreadyMounted) << name;
  }
}

// ---- healthcheck -------------------------------------------------------------

const char* kLegacyTest =
    R"(      test: ["CMD-SHELL", "curl -f http://localhost:8080/readyz || exit 1"])";

// Stands in for the check of whether an image contains a file, so no container is needed. It
// counts calls and keeps the last arguments; the answer is yes unless a test replaces it. The
// returned function holds a pointer to this object, which must therefore outlive the step that
// received it.
struct ProbeCalls {
  int calls = 0;
  std::string image, file;
  Result<bool> answer = true;
  ImageFileProbe probe() {
    return [this](Logger&, const std::string& img, const std::string& f) {
      ++calls;
      image = img;
      file = f;
      return answer;
    };
  }
};

TEST(ComposeHealthcheck, TemplateRunsTheImageProbe) {
  auto h = templateServerHealthcheck();
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->test, R"(      test: ["CMD", "/app/healthcheck"])");
  ASSERT_EQ(h->comments.size(), 3u);
  for (const auto& c : h->comments) EXPECT_TRUE(c.starts_with("      # ")) << c;
  // The message shows the offending line in quotes with its inner quotes escaped, hence the
  // doubled escapes in the expected text.
  auto bad = serverHealthcheckOf("  server:\n    healthcheck:\n      test: [\"CMD\", \"curl\"]\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "server healthcheck \"      test: [\\\"CMD\\\", \\\"curl\\\"]\" does not use "
            "/app/healthcheck");
  EXPECT_EQ(serverHealthcheckOf("  server:\n").error().message(),
            "no unique services.server.healthcheck.test line");
}

TEST(ComposeHealthcheck, ReplacesTheLegacyLineWhenTheImageHasTheProbe) {
  auto h = templateServerHealthcheck();
  ASSERT_TRUE(h);
  for (std::string eol : {"\n", "\r\n"}) {
    TempDir dir;
    std::string path = dir / "docker-compose.yml";
    std::string legacy = replaceAll(testdata("compose-legacy.yml"), "\n", eol);
    WriteFile(path, legacy);
    ProbeCalls probe;
    step_ReconcileComposeHealthcheck step(dir.path(), "r/server:2", probe.probe(), nullptr);
    fakes::RecordingLogger log;
    ASSERT_TRUE(step.Run(log));
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.image, "r/server:2");
    EXPECT_EQ(probe.file, "/app/healthcheck");
    EXPECT_EQ(log.Of("success"),
              std::vector<std::string>{"Updated the server healthcheck to /app/healthcheck"});
    std::string want = legacy;
    std::string replacement;
    // Each comment gets an ending but the test line does not, because the replaced text excludes
    // its own and the original ending stays in the file. That also keeps interval on the next
    // line.
    for (const auto& c : h->comments) replacement += c + eol;
    replacement += h->test;
    want.replace(want.find(kLegacyTest), std::string(kLegacyTest).size(), replacement);
    EXPECT_EQ(ReadFile(path), want);
    EXPECT_NE(want.find("/app/healthcheck\"]" + eol + "      interval: 30s" + eol),
              std::string::npos);

    fakes::RecordingLogger again;
    ASSERT_TRUE(step.Run(again));
    EXPECT_EQ(again.Of("success"),
              std::vector<std::string>{"Server healthcheck already uses /app/healthcheck"});
    // The second run recognizes the new line from the file alone, so the count stays at 1 and no
    // image is consulted.
    EXPECT_EQ(probe.calls, 1);
  }
}

TEST(ComposeHealthcheck, KeepsTheLegacyLineWhenTheProbeCannotConfirm) {
  TempDir dir;
  std::string path = dir / "docker-compose.yml";
  std::string legacy = testdata("compose-legacy.yml");
  WriteFile(path, legacy);
  ProbeCalls absent;
  // An error means that the image could not be examined, which differs from a plain no. The
  // warning passes the reason on and tells the user to retry or to edit the line by hand.
  absent.answer = std::unexpected(Error("cannot create a probe container from r/s:2"));
  fakes::RecordingLogger log;
  ASSERT_TRUE(
      step_ReconcileComposeHealthcheck(dir.path(), "r/s:2", absent.probe(), nullptr).Run(log));
  EXPECT_EQ(
      log.Of("warning"),
      std::vector<std::string>{
          "Could not check r/s:2 for /app/healthcheck, so the legacy curl healthcheck in " + path +
          " was left unchanged (cannot create a probe container from r/s:2). Re-run "
          "`velmora system upgrade` once the image is pulled, or replace its test line with: "
          "test: [\"CMD\", \"/app/healthcheck\"]"});
  ProbeCalls old;
  // Here the probe did answer: the image lacks the binary. Switching the line would make the
  // container unhealthy for good, so the curl check stays.
  old.answer = false;
  fakes::RecordingLogger log2;
  ASSERT_TRUE(
      step_ReconcileComposeHealthcheck(dir.path(), "r/s:1", old.probe(), nullptr).Run(log2));
  EXPECT_EQ(log2.Of("warning"),
            std::vector<std::string>{"Image r/s:1 has no /app/healthcheck (it predates Velmora "
                                     "1.0.291); keeping the legacy curl healthcheck"});
  // Checked after both runs, so neither kind of answer may touch the file.
  EXPECT_EQ(ReadFile(path), legacy);
}

TEST(ComposeHealthcheck, LeavesOtherChecksAlone) {
  std::string legacy = testdata("compose-legacy.yml");
  const std::string customized = "Server healthcheck is customized; left unchanged";
  const std::string foreign = "Server healthcheck is not installer-generated; left unchanged";
  // The legacy line is matched exactly: one additional blank after the comma already makes it
  // customized. A line at the wrong indent, a second test line, a missing healthcheck block or a
  // second server header means that no unique line exists, which gives the other message.
  struct Case {
    std::string from, to, message;
  } cases[] = {
      {kLegacyTest, R"(      test: ["CMD-SHELL", "wget -q http://localhost:8080/readyz"])",
       customized},
      {kLegacyTest,
       R"(      test: ["CMD-SHELL",  "curl -f http://localhost:8080/readyz || exit 1"])",
       customized},
      {kLegacyTest, "  " + std::string(kLegacyTest), foreign},
      {kLegacyTest, std::string(kLegacyTest) + "\n      test: [\"NONE\"]", foreign},
      {"    healthcheck:\n", "    check:\n", foreign},
      {"  db:\n", "  server:\n", foreign},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string text = legacy;
    text.replace(text.find(c.from), c.from.size(), c.to);
    WriteFile(dir / "docker-compose.yml", text);
    ProbeCalls probe;
    fakes::RecordingLogger log;
    ASSERT_TRUE(
        step_ReconcileComposeHealthcheck(dir.path(), "r/s:2", probe.probe(), nullptr).Run(log));
    EXPECT_EQ(log.Of("success"), std::vector<std::string>{c.message}) << c.to;
    // The file's text settles these cases, so the probe must not be called for a check that would
    // be left alone anyway.
    EXPECT_EQ(probe.calls, 0);
    EXPECT_EQ(ReadFile(dir / "docker-compose.yml"), text);
  }
  // Without a compose file this step succeeds and logs nothing, unlike the environment step, which
  // warns and lists the lines to add.
  TempDir empty;
  fakes::RecordingLogger quiet;
  ProbeCalls probe;
  ASSERT_TRUE(
      step_ReconcileComposeHealthcheck(empty.path(), "r/s:2", probe.probe(), nullptr).Run(quiet));
  EXPECT_TRUE(quiet.Lines().empty());
}

}  // namespace
}  // namespace velmora::install
