// The scratch-volume reconciler's analysis and edit, the YAML node tree it
// reads, and the image file probe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fakes/recording_logger.h"
#include "host/executor.h"
#include "install/compose_reconcile.h"
#include "install/compose_templates.h"
#include "install/docker.h"
#include "install/install_test_util.h"
#include "install/steps.h"
#include "install/yaml_tree.h"

namespace velmora::install {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadFile;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

// Fixtures are read from the source tree named by the VELMORA_SOURCE_DIR macro, so a changed
// fixture needs no copying into the build directory.
std::string testdata(const std::string& name) {
  return ReadFile(std::string(VELMORA_SOURCE_DIR) + "/tests/install/testdata/" + name);
}

// Changes the first occurrence only; later matches stay as they are. If the text to find is
// absent, the test is marked failed and the string comes back unchanged, so a fixture that has
// drifted shows up as a failure instead of a case that silently tests unmodified input.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Insertion point for extra server settings. It ends in a newline and sits at four spaces, so text
// appended to it starts on a fresh line and becomes a sibling key inside the server block.
const std::string kName = "    container_name: velmora-alpha-server\n";
// The leading newline yields the blank line expected between the last service and the top-level
// declarations.
const std::string kDecl = "\nvolumes:\n  velmora-scratch:\n    driver: local\n";

// An older release's file whose server mounts one other directory.
std::string withMounts(const std::string& mounts = "      - ./certs:/certs:ro\n") {
  // The caller's mounts must bring their own six-space indentation and final newline, because they
  // are pasted directly below the new volumes key.
  return replaced(testdata("compose-legacy.yml"), kName, kName + "    volumes:\n" + mounts);
}

TEST(YamlTree, NodesCarryKindsTagsStylesAndLines) {
  std::string text =
      "a: plain\n"
      "b: 'quoted'\n"
      "c: [1, x]\n"
      "d: !custom {k: ~}\n"
      "e: &anchor\n"
      "  - 1.5\n"
      "  - true\n"
      "f: *anchor\n"
      "<<: {}\n";
  yaml::Decoder dec(text);
  auto doc = dec.Next();
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_TRUE(*doc);
  const auto& top = (*doc)->document();
  EXPECT_EQ(top.kind, yaml::Kind::Document);
  ASSERT_EQ(top.children.size(), 1u);
  const yaml::Node* root = top.children[0];
  EXPECT_EQ(root->kind, yaml::Kind::Mapping);
  EXPECT_TRUE(root->plainBlock);
  // The line is that of the value, not of the key. plainBlock is false for the bracketed sequence
  // c and the tagged braces of d, but stays true for a quoted scalar, an anchored block sequence
  // and an alias.
  struct Want {
    std::string key;
    yaml::Kind kind;
    std::string tag;
    bool plainBlock;
    int line;
  } want[] = {
      {"a", yaml::Kind::Scalar, "!!str", true, 1},
      {"b", yaml::Kind::Scalar, "!!str", true, 2},
      {"c", yaml::Kind::Sequence, "!!seq", false, 3},
      {"d", yaml::Kind::Mapping, "!custom", false, 4},
      {"e", yaml::Kind::Sequence, "!!seq", true, 6},
      {"f", yaml::Kind::Alias, "", true, 8},
  };
  for (const auto& w : want) {
    auto e = yaml::MappingEntry(root, w.key);
    ASSERT_TRUE(e.value) << w.key;
    EXPECT_EQ(e.key->line, w.line - (w.key == "e" ? 1 : 0)) << w.key;
    EXPECT_EQ(e.value->kind, w.kind) << w.key;
    EXPECT_EQ(e.value->tag, w.tag) << w.key;
    EXPECT_EQ(e.value->plainBlock, w.plainBlock) << w.key;
  }
  auto e = yaml::MappingEntry(root, "e").value;
  EXPECT_EQ(e->anchor, "anchor");
  // The items carry no explicit tag, so their types come from how the plain text resolves: 1.5 as
  // a float and true as a boolean.
  EXPECT_EQ(e->children[0]->tag, "!!float");
  EXPECT_EQ(e->children[1]->tag, "!!bool");
  // An alias points at the very node that carries the anchor; this compares addresses, not
  // contents.
  EXPECT_EQ(yaml::MappingEntry(root, "f").value->target, e);
  // A plain << key gets a tag of its own, which lets a reader of the tree tell inheritance from an
  // ordinary string key.
  EXPECT_EQ(yaml::MappingEntry(root, "<<").key->tag, "!!merge");
  EXPECT_EQ(yaml::MappingEntry(yaml::MappingEntry(root, "d").value, "k").value->tag, "!!null");
  // The end of the stream is a successful result holding no document, which callers must tell
  // apart from a parse error. That is why the outer result and the inner value are checked
  // separately.
  auto end = dec.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // Plain text is typed narrowly: yes stays a string rather than a boolean, 8080:80 is not read as
  // a base-60 number, and 1.2.3 is no float. Port mappings and version numbers therefore keep
  // their text.
  for (auto [text, tag] : std::vector<std::pair<std::string, std::string>>{{"", "!!null"},
                                                                           {"Null", "!!null"},
                                                                           {"FALSE", "!!bool"},
                                                                           {"-12", "!!int"},
                                                                           {"0x1F", "!!int"},
                                                                           {"1e3", "!!float"},
                                                                           {".inf", "!!float"},
                                                                           {"8080:80", "!!str"},
                                                                           {"1.2.3", "!!str"},
                                                                           {"yes", "!!str"}}) {
    EXPECT_EQ(yaml::ResolvePlainTag(text), tag) << text;
  }
}

TEST(YamlTree, DocumentsErrorsDuplicatesAndDepth) {
  // The separator line splits the stream in two, so it takes three calls to Next to see the end:
  // one for each document and one that returns nothing.
  yaml::Decoder two("a: 1\n---\nb: 2\n");
  ASSERT_TRUE(*two.Next());
  auto second = two.Next();
  // Both levels are tested: the first for a parse error, the second for a document actually being
  // there.
  ASSERT_TRUE(second && *second);
  auto end = two.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // A stream with nothing but a comment behaves like one already at its end; it yields no document
  // and no error.
  yaml::Decoder empty("# only a comment\n");
  auto none = empty.Next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  yaml::Decoder bad("a: [1\n");
  auto err = bad.Next();
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("yaml: line ")) << err.error().message();
  // An alias without a matching anchor already fails while parsing, so a document that was
  // returned holds no such alias.
  EXPECT_FALSE(yaml::Decoder("a: *nowhere\n").Next());

  // The parser itself accepts repeated keys, at any rate here one level down; only FullDecode
  // refuses them. Code that needs unique keys has to call it after Next.
  yaml::Decoder dup("a:\n  b: 1\n  c: 2\n  b: 3\n");
  auto d = dup.Next();
  ASSERT_TRUE(d && *d);
  auto full = yaml::FullDecode(*(*d)->document().children[0]);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "yaml: line 4: mapping key \"b\" already defined");
  // Keys are compared with their type, so the quoted '1' is a string, the bare 1 is an integer,
  // and the two do not collide. This call also shows that FullDecode takes a whole document node,
  // not just its root mapping.
  yaml::Decoder distinct("a: 1\n'1': x\n1: y\n");
  EXPECT_TRUE(yaml::FullDecode((*distinct.Next())->document()));

  // Deep nesting is refused, never a crash.
  std::string deep = std::string(600, '[') + std::string(600, ']');
  // 600 open brackets exceed the limit of 512 levels, and the refusal must come back as an
  // ordinary error even though the brackets are balanced.
  auto refused = yaml::Decoder(deep).Next();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("nesting deeper than 512 levels"), std::string::npos);
  // 500 levels stay below the limit of 512, which shows that the refusal above is about depth and
  // not about nested brackets as such.
  std::string fine = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(yaml::Decoder(fine).Next());
}

TEST(ComposeScratch, AddsTheMountAndTheDeclaration) {
  const std::string mount = "      - velmora-scratch:/tmp\n";
  // The expected text is the whole file, so any stray change outside the inserted lines fails the
  // case. The new mount goes ahead of existing ones, a missing volumes key is placed directly
  // under the server header, and a new declaration goes first in an existing volumes block.
  struct Case {
    std::string name, before, after;
  } cases[] = {
      {"first of the server mounts", withMounts(),
       replaced(withMounts(), kName + "    volumes:\n", kName + "    volumes:\n" + mount) + kDecl},
      {"no server mounts", testdata("compose-legacy.yml"),
       replaced(testdata("compose-legacy.yml"), "  server:\n",
                "  server:\n    volumes:\n" + mount) +
           kDecl},
      {"declaration only", withMounts(mount), withMounts(mount) + kDecl},
      {"into the existing declarations", withMounts(mount) + "\nvolumes:\n  data:\n",
       withMounts(mount) + "\nvolumes:\n  velmora-scratch:\n    driver: local\n  data:\n"},
  };
  for (const auto& c : cases) {
    // The second argument is the text of the .env file; the edit depends on it only through JVM
    // settings, and here there are none.
    auto r = reconcileComposeScratch(c.before, "");
    EXPECT_EQ(r.reason, "") << c.name;
    EXPECT_EQ(r.content, c.after) << c.name;
    // Feeding the result back must change nothing. This is what makes it possible to run the step
    // on every upgrade without piling up mounts or declarations.
    auto again = reconcileComposeScratch(r.content, "");
    EXPECT_EQ(again.reason, kScratchAlreadyMounted) << c.name;
    EXPECT_EQ(again.content, r.content);
  }
  // CRLF endings, and a last line without one.
  std::string crlf = testdata("compose-legacy.yml");
  // Stepping by two passes over the pair just written. After a replacement the index is at the
  // carriage return, so a step of one would land on the same line feed and the loop would never
  // end.
  for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2)
    crlf.replace(at, 1, "\r\n");
  // Drops the final carriage return and line feed, leaving the last line unterminated.
  crlf.resize(crlf.size() - 2);
  auto r = reconcileComposeScratch(crlf, "");
  ASSERT_EQ(r.reason, "");
  // The missing line ending has to be supplied before the declaration is appended, otherwise the
  // blank line would be lost or volumes would be glued to the start_period value.
  EXPECT_TRUE(r.content.ends_with(
      "start_period: 60s\r\n\r\nvolumes:\r\n  velmora-scratch:\r\n    driver: local\r\n"));
  // Inserted lines take over the file's CRLF endings, so the file does not end up with mixed ones.
  EXPECT_NE(r.content.find("  server:\r\n    volumes:\r\n      - velmora-scratch:/tmp\r\n"),
            std::string::npos);

  // What a fresh install writes needs nothing.
  ComposeTemplateData data{.ProfileName = "alpha", .RESTPort = 8081, .GRPCPort = 9090};
  auto fresh = RenderComposeFile(data);
  ASSERT_TRUE(fresh);
  // Plain heap percentages in .env are no obstacle. The rendered template already has both the
  // mount and the declaration, so the text must come back byte for byte.
  auto f = reconcileComposeScratch(
      *fresh, "JAVA_TOOL_OPTIONS=-XX:MaxRAMPercentage=70 -XX:InitialRAMPercentage=25\n");
  EXPECT_EQ(f.reason, kScratchAlreadyMounted);
  EXPECT_EQ(f.content, *fresh);
}

TEST(ComposeScratch, LeavesCustomisedStorageAlone) {
  // Nearly every case below starts from this file, which the previous test shows to be editable.
  // The one change made to it is therefore what causes the refusal.
  const std::string base = withMounts();
  const std::string mount = "      - velmora-scratch:/tmp\n";
  // A line of the server's environment block in mapping form; extra variables are appended right
  // after it at the same six spaces.
  const std::string env = "      DB_URL: ${DB_URL}\n";
  // Covers a target at or below /tmp after the path is normalised, so cache:/var/../tmp/ counts as
  // /tmp. A standard mount given twice, or written in long form, is refused with the same reason.
  const std::string customMount =
      "custom or duplicate server mounts for temporary storage need manual review";
  // Aliases, merge keys, explicit tags and repeated keys all let the effective value differ from
  // the text on the line, so a line-based insertion cannot be judged from the text alone.
  const std::string inherited =
      "duplicate keys, aliases, or inherited configuration need manual storage review";
  // A bare key takes its value from the environment Compose runs in, and ${OPTS} is resolved there
  // too. Neither can be decided from the two texts given, so both are refused.
  const std::string jvm =
      "custom or unresolved JVM environment settings need manual storage review";
  // Each case pairs the Compose text and the .env text with the exact reason. A mount target that
  // is relative or contains a variable counts as unresolved rather than custom, and even a comment
  // behind the services header or four-space list items stop the edit.
  struct Case {
    std::string name, compose, env, reason;
  } cases[] = {
      {"tmpfs", replaced(base, kName, kName + "    tmpfs:\n      - /tmp\n"), "",
       "custom server storage or launch configuration needs manual storage review"},
      {"command", replaced(base, kName, kName + "    command: [\"serve\"]\n"), "",
       "custom server storage or launch configuration needs manual storage review"},
      {"host directory at /tmp", withMounts("      - /var/tmp:/tmp\n"), "", customMount},
      {"under /tmp", withMounts("      - cache:/tmp/cache:rw\n"), "", customMount},
      {"through dots", withMounts("      - cache:/var/../tmp/\n"), "", customMount},
      {"second standard mount", withMounts(mount + mount), "", customMount},
      {"long form",
       withMounts("      - type: volume\n        source: velmora-scratch\n        target: /tmp\n"),
       "", customMount},
      {"variable target", withMounts("      - cache:${TARGET}\n"), "",
       "a mount target cannot be safely resolved without operator input"},
      {"relative target", withMounts("      - cache:tmp\n"), "",
       "a mount target cannot be safely resolved without operator input"},
      {"flow mounts",
       replaced(base, "    volumes:\n      - ./certs:/certs:ro\n", "    volumes: [\"a:/b\"]\n"), "",
       "the server mounts need manual storage review"},
      {"TMPDIR", replaced(base, env, env + "      TMPDIR: /scratch\n"), "",
       "custom temporary-directory environment settings need manual storage review"},
      {"TMP in list form",
       replaced(base,
                "      DB_URL: ${DB_URL}\n      DB_USER: ${DB_USER}\n      DB_PASSWORD: "
                "${DB_PASSWORD}\n",
                "      - DB_URL=${DB_URL}\n      - TMP=/x\n"),
       "", "custom temporary-directory environment settings need manual storage review"},
      {"JVM temporary directory",
       replaced(base, env, env + "      JAVA_TOOL_OPTIONS: -Djava.io.tmpdir=/x\n"), "",
       "an explicit JVM temporary directory is configured"},
      {"JVM temporary directory in .env", base, "JAVA_TOOL_OPTIONS=-Djava.io.tmpdir=/x\n",
       "an explicit JVM temporary directory is configured"},
      {"variable in .env", base, "export JAVA_TOOL_OPTIONS=$OTHER\n",
       "unresolved JVM environment settings in .env need manual storage review"},
      {"bare JVM key", replaced(base, env, env + "      JAVA_TOOL_OPTIONS:\n"), "", jvm},
      {"JVM options from elsewhere", replaced(base, env, env + "      _JAVA_OPTIONS: ${OPTS}\n"),
       "", jvm},
      {"environment as text",
       replaced(base,
                "    environment:\n      DB_URL: ${DB_URL}\n      DB_USER: ${DB_USER}\n      "
                "DB_PASSWORD: ${DB_PASSWORD}\n",
                "    environment: ${ALL}\n"),
       "", "unresolved server environment settings need manual storage review"},
      {"variable key", replaced(base, env, env + "      ${K}: v\n"), "",
       "unresolved server environment keys need manual storage review"},
      {"anchor and alias",
       replaced(replaced(base, "    restart: unless-stopped\n\n  server",
                         "    restart: &r unless-stopped\n\n  server"),
                "    restart: unless-stopped\n    healthcheck", "    restart: *r\n    healthcheck"),
       "", inherited},
      {"merge key",
       "x-base: &b\n  restart: always\n" + replaced(base, kName, kName + "    <<: *b\n"), "",
       inherited},
      {"explicit tag", replaced(base, "    ports:\n", "    ports: !reset\n"), "", inherited},
      {"duplicate key", replaced(base, kName, kName + "    restart: always\n"), "", inherited},
      {"second document", base + "---\nx: 1\n", "",
       "multiple YAML documents are not supported for automatic storage updates"},
      {"document end", base + "...\n", "",
       "explicit YAML document endings need manual storage review"},
      {"include", "include:\n  - extra.yml\n" + base, "",
       "included Compose files need manual storage review"},
      {"commented services header", replaced(base, "services:\n", "services: # all of them\n"), "",
       "the generated services.server block was not found; configure a disk-backed /tmp mount "
       "manually"},
      {"foreign server", replaced(base, "velmora-alpha-server", "my-server"), "",
       "the server is not recognized as an installer-generated service"},
      {"not YAML", "a: [1\n", "",
       "the Compose layout is not recognized; configure a disk-backed /tmp mount manually"},
      {"empty", "", "",
       "the Compose layout is not recognized; configure a disk-backed /tmp mount manually"},
      {"other driver", withMounts(mount) + "\nvolumes:\n  velmora-scratch:\n    driver: nfs\n", "",
       "the custom velmora-scratch volume declaration needs manual storage review"},
      {"further options",
       withMounts(mount) + "\nvolumes:\n  velmora-scratch:\n    driver: local\n    name: x\n", "",
       "the custom velmora-scratch volume declaration needs manual storage review"},
      {"flow declarations", withMounts(mount) + "\nvolumes: {velmora-scratch: {}}\n", "",
       "the volume declarations need manual storage review"},
      // The edit assumes the installer's indentation; other indentation is left alone.
      {"mounts at four spaces", replaced(base, "      - ./certs", "    - ./certs"), "",
       "the Compose layout is not recognized; configure a disk-backed /tmp mount manually"},
      {"declarations at four spaces", base + "\nvolumes:\n    data: {}\n", "",
       "the Compose layout is not recognized; configure a disk-backed /tmp mount manually"},
  };
  for (const auto& c : cases) {
    auto r = reconcileComposeScratch(c.compose, c.env);
    // The reasons are compared in full because they reach the user in the step's warning; a change
    // of wording has to be made here as well.
    EXPECT_EQ(r.reason, c.reason) << c.name;
    // A refusal hands back the input unchanged, never a half-finished edit, even when the input is
    // empty or not YAML.
    EXPECT_EQ(r.content, c.compose) << c.name;
  }
  // Accepted: the template's own JVM entry, plain heap options, commented-out
  // settings and the declarations a fresh install writes.
  struct Ok {
    // These are the near misses of the refusals above: the JVM variable with an empty default, and
    // the temporary-directory option inside a comment, must not be taken for real settings.
    std::string name, compose, env;
  } accepted[] = {
      {"template JVM entry",
       replaced(base, env, env + "      JAVA_TOOL_OPTIONS: ${JAVA_TOOL_OPTIONS:-}\n"),
       "JAVA_TOOL_OPTIONS=-XX:MaxRAMPercentage=70 -XX:InitialRAMPercentage=25\n"},
      {"commented out",
       replaced(base, env, env + "      # JAVA_TOOL_OPTIONS: -Djava.io.tmpdir=/x\n"),
       "# JAVA_TOOL_OPTIONS=-Djava.io.tmpdir=/x\n"},
      {"empty declaration", withMounts(mount) + "\nvolumes:\n  velmora-scratch:\n", ""},
      {"empty braces", withMounts(mount) + "\nvolumes:\n  velmora-scratch: {}\n", ""},
  };
  for (const auto& c : accepted) {
    auto r = reconcileComposeScratch(c.compose, c.env);
    // Two outcomes pass, because the first two files still lack the scratch mount while the last
    // two already have it together with a declaration. Only a refusal is a failure here.
    EXPECT_TRUE(r.reason.empty() || r.reason == kScratchAlreadyMounted)
        << c.name << ": " << r.reason;
  }
}

TEST(ComposeScratch, OverlayConflicts) {
  // The overlays shipped with the installer must pass, or an installation that uses them could
  // never get the scratch volume.
  EXPECT_EQ(scratchOverlayConflict(dockerComposeLocalDBTemplate), "");
  EXPECT_EQ(scratchOverlayConflict(dockerComposeMacOSARM64Template), "");
  // An overlay that leaves the server alone is no conflict, whatever it sets for other services.
  EXPECT_EQ(scratchOverlayConflict("services:\n  db:\n    image: x\n"), "");
  // Top-level volumes and include are judged before services are looked up: neither of those two
  // cases has a services key, yet they get the volume reason, while x: 1 gets the one about
  // services. The temporary-directory option counts under any variable name, here X.
  struct Case {
    std::string overlay, reason;
  } cases[] = {
      {"services:\n  server:\n    volumes:\n      - /data:/tmp\n",
       "custom server storage or launch settings were preserved"},
      {"services:\n  server:\n    entrypoint: sh\n",
       "custom server storage or launch settings were preserved"},
      {"services:\n  server:\n    environment:\n      - JDK_JAVA_OPTIONS=-Xmx1g\n",
       "custom temporary-directory or JVM environment settings were preserved"},
      {"services:\n  server:\n    environment:\n      TEMP: /x\n",
       "custom temporary-directory or JVM environment settings were preserved"},
      {"services:\n  server:\n    environment:\n      X: -Djava.io.tmpdir=/x\n",
       "custom temporary-directory or JVM environment settings were preserved"},
      {"services:\n  server:\n    environment: ${E}\n",
       "interpolated environment settings need manual storage review"},
      {"volumes:\n  x: {}\n", "custom or included volume definitions need manual storage review"},
      {"include: [a.yml]\n", "custom or included volume definitions need manual storage review"},
      {"x: 1\n", "unrecognized services need manual storage review"},
      {"services:\n  server: on\n", "unrecognized server settings need manual storage review"},
      {"- a\n", "duplicate keys, aliases, or inheritance need manual storage review"},
      {"a: &x 1\nb: *x\n", "duplicate keys, aliases, or inheritance need manual storage review"},
      {"a: 1\na: 2\n", "duplicate keys, aliases, or inheritance need manual storage review"},
      {"a: 1\n---\nb: 2\n", "multiple YAML documents need manual storage review"},
      {"", "unrecognized YAML needs manual storage review"},
      {"a: [\n", "unrecognized YAML needs manual storage review"},
  };
  for (const auto& c : cases) EXPECT_EQ(scratchOverlayConflict(c.overlay), c.reason) << c.overlay;

  auto env = [](std::map<std::string, std::string> m) {
    return [m](const char* k) {
      auto it = m.find(k);
      return it == m.end() ? std::string() : it->second;
    };
  };
  // Heap options pass in the process environment, whereas an overlay that sets JDK_JAVA_OPTIONS to
  // a heap size is refused above.
  EXPECT_EQ(scratchProcessEnvironmentConflict(env({{"JAVA_TOOL_OPTIONS", "-Xmx2g"}})), "");
  EXPECT_EQ(scratchProcessEnvironmentConflict(env({{"JDK_JAVA_OPTIONS", "$X"}})),
            "unresolved process JVM environment settings need manual storage review");
  // When both variables are in conflict, the reason describes _JAVA_OPTIONS. Here that is the
  // unresolved @file; with the two values swapped, as in the next check, it is the temporary
  // directory.
  EXPECT_EQ(scratchProcessEnvironmentConflict(
                env({{"JAVA_TOOL_OPTIONS", "-Djava.io.tmpdir=/x"}, {"_JAVA_OPTIONS", "@file"}})),
            "unresolved process JVM environment settings need manual storage review");
  EXPECT_EQ(scratchProcessEnvironmentConflict(
                env({{"JAVA_TOOL_OPTIONS", "@file"}, {"_JAVA_OPTIONS", "-Djava.io.tmpdir=/x"}})),
            "the process environment selects a JVM temporary directory");
}

// Returns the permission bits only; the mask drops the file type, so the result can be compared
// with a plain octal mode.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// One directory and one step object serve the whole test, and each stage builds on the files left
// by the one before. The stages remove one obstacle at a time until the edit goes through, so
// their order matters.
TEST(ComposeScratch, StepReportsAndChecksOverlays) {
  TempDir dir;
  std::string path = dir / "docker-compose.yml";
  std::vector<std::string> overlays{"docker-compose.local-db.yml"};
  std::map<std::string, std::string> vars;  // what the step's host view gives
  // The map is captured by reference, so variables set or erased later are seen by the step that
  // already holds this view. The map must outlive the step.
  host::HostView view{.env = [&vars](const char* k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  }};
  step_ReconcileComposeScratch step(dir.path(), overlays, nullptr, view);
  EXPECT_EQ(step.GetName(), "Reconcile Compose Scratch Storage");

  fakes::RecordingLogger missing;
  // A missing Compose file is no failure: the step succeeds, and the path is named in a warning.
  ASSERT_TRUE(step.Run(missing));
  EXPECT_EQ(missing.Of("warning"),
            std::vector<std::string>{"Scratch storage unchanged: " + path + " is missing"});

  std::string legacy = testdata("compose-legacy.yml");
  WriteFile(path, legacy);
  ::chmod(path.c_str(), 0604);
  // Unlike a missing Compose file, a missing active overlay makes the step fail, because whether
  // it conflicts cannot be decided. The base file must not have been touched by then.
  auto noOverlay = step.Run(missing);
  ASSERT_FALSE(noOverlay);
  // Only the beginning is fixed; what follows "open " is left unchecked.
  EXPECT_TRUE(noOverlay.error().message().starts_with(
      "read active Compose overlay docker-compose.local-db.yml before updating scratch storage: "
      "open "))
      << noOverlay.error().message();
  EXPECT_EQ(ReadFile(path), legacy);

  WriteFile(dir / "docker-compose.local-db.yml",
            "services:\n  server:\n    volumes:\n      - /d:/tmp\n");
  fakes::RecordingLogger conflict;
  // A conflict is reported as a warning and the step still succeeds, so an installation with
  // custom storage can continue.
  ASSERT_TRUE(step.Run(conflict));
  EXPECT_EQ(
      conflict.Of("warning"),
      std::vector<std::string>{
          "Scratch storage unchanged: active Compose overlay docker-compose.local-db.yml: custom "
          "server storage or launch settings were preserved. Review the server's temporary "
          "storage manually; it must be disk-backed and writable by the server"});
  EXPECT_EQ(ReadFile(path), legacy);

  // The shipped overlay clears the previous conflict, which leaves the process environment as the
  // only obstacle in this stage.
  WriteFile(dir / "docker-compose.local-db.yml", std::string(dockerComposeLocalDBTemplate));
  vars["JDK_JAVA_OPTIONS"] = "${HEAP}";
  fakes::RecordingLogger processEnv;
  ASSERT_TRUE(step.Run(processEnv));
  ASSERT_EQ(processEnv.Of("warning").size(), 1u);
  EXPECT_TRUE(
      processEnv.Of("warning")[0].starts_with("Scratch storage unchanged: unresolved process JVM "
                                              "environment settings need manual storage review."));
  EXPECT_EQ(ReadFile(path), legacy);
  // Without this the next run would stop at the same JVM setting and never reach the edit.
  vars.erase("JDK_JAVA_OPTIONS");

  fakes::RecordingLogger added;
  ASSERT_TRUE(step.Run(added));
  EXPECT_EQ(added.Of("success"),
            std::vector<std::string>{
                "Added project-scoped Docker volume velmora-scratch at the server's /tmp"});
  // The rewritten file keeps its mode. 0604 is chosen to be unusual: a new file created under the
  // common umask of 022 would have 0644 and fail here.
  EXPECT_EQ(modeOf(path), 0604u);
  std::string written = ReadFile(path);
  EXPECT_NE(written, legacy);

  fakes::RecordingLogger again;
  ASSERT_TRUE(step.Run(again));
  // Nothing left to do is logged as info and not as a warning, since the user has nothing to act
  // on.
  EXPECT_EQ(again.Of("info"),
            std::vector<std::string>{"Scratch storage unchanged: the standard "
                                     "velmora-scratch volume is already mounted at /tmp"});
  EXPECT_TRUE(again.Of("warning").empty());
  EXPECT_EQ(ReadFile(path), written);
}

// ---- image file probe ------------------------------------------------------------

host::SplitOutput answer(std::string out, std::string err = "", bool ok = true) {
  host::SplitOutput r{std::move(out), std::move(err), Ok()};
  // This fixed text reappears in the expected errors below, followed by the trimmed error output
  // of the command.
  if (!ok) r.status = std::unexpected(Error("command failed: exit status 1"));
  return r;
}

TEST(ImageProbe, AnswersFromCreateCopyAndRemove) {
  // An empty present means that an error is expected, and err is then compared in full. A failed
  // copy counts as "file missing" only when the daemon says it could not find the file; other copy
  // failures, such as an unreachable daemon, are errors.
  struct Case {
    std::string name;
    host::SplitOutput create, copy;
    std::optional<bool> present;
    std::string err;
  } cases[] = {
      {"present", answer("abc123\n"), answer(""), true, ""},
      {"lines before the id", answer("pulling nothing\nWarning: x\n  abc123  \n"), answer(""), true,
       ""},
      {"missing", answer("abc123\n"),
       answer("",
              "Error response from daemon: Could not find the file /app/healthcheck in container "
              "abc123\n",
              false),
       false, ""},
      {"absent image", answer("", "  Unable to find image 'r/s:2' locally\n", false), answer(""),
       std::nullopt,
       "cannot create a probe container from r/s:2 (is the image present locally?): command "
       "failed: exit "
       "status 1: Unable to find image 'r/s:2' locally"},
      {"no id", answer(" \n"), answer(""), std::nullopt,
       "docker create for r/s:2 returned no container id"},
      {"daemon gone", answer("abc123\n"),
       answer("", "Cannot connect to the Docker daemon\n", false), std::nullopt,
       "failed to probe r/s:2 for /app/healthcheck/: command failed: exit status 1: Cannot connect "
       "to the "
       "Docker daemon"},
  };
  TempDir tmp;
  ScopedEnv env;
  // Directs the probe's temporary directory into one owned by the test, so that leftovers can be
  // detected at the end of each case.
  env.Set("TMPDIR", tmp.path());
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> calls;
    std::string dest;
    auto r = ImageHasFileWith(
        [&](const std::vector<std::string>& args) {
          calls.push_back(args);
          // The id is taken from the last non-blank line of this output, with spaces trimmed: the
          // second case prints two other lines first and still yields abc123.
          if (args[0] == "create") return c.create;
          if (args[0] == "cp") {
            dest = args[2];
            // This has to be checked during the copy, because the probe deletes the directory
            // again before it returns.
            EXPECT_TRUE(fs::is_directory(fs::path(dest).parent_path()));
            return c.copy;
          }
          // Answers the remaining call, the removal of the container, with success.
          return answer("");
        },
        "r/s:2", "/app/healthcheck/");
    if (c.present) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.present) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
    ASSERT_FALSE(calls.empty());
    // With --pull=never a missing image is an error instead of a download, so a probe never
    // fetches anything.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"create", "--pull=never", "r/s:2"}));
    // The "no id" case is singled out by name because its create command succeeds and only its
    // output is blank.
    if (c.create.status && c.name != "no id") {
      // Three calls are expected even when the copy failed, which proves that the container is
      // removed on that path too.
      ASSERT_EQ(calls.size(), 3u) << c.name;
      EXPECT_EQ(calls[1][1], "abc123:/app/healthcheck/");
      // The trailing slash stays in the source path but must not reach the destination name: for
      // /app/healthcheck/ the last path component would otherwise be empty.
      EXPECT_TRUE(dest.ends_with("/healthcheck")) << dest;
      EXPECT_TRUE(
          fs::path(dest).parent_path().filename().string().starts_with("velmora-image-probe-"));
      EXPECT_EQ(calls[2], (std::vector<std::string>{"rm", "-f", "abc123"}));
    } else {
      // Without a container id there is nothing to copy from and nothing to remove.
      EXPECT_EQ(calls.size(), 1u) << c.name;
    }
    // The temporary directory must be gone after success, a missing file and an error alike.
    EXPECT_TRUE(fs::is_empty(tmp.path())) << c.name;
  }
}

// Runs the same probe through Docker and a real executor, with fake programs in place of the real
// ones, so that argument passing and captured output are covered as well.
TEST(ImageProbe, ThroughTheDockerPackage) {
  TempDir fake, tmp;
  ScopedEnv env;
  testutil::UseFakes(env, fake.path());
  env.Set("TMPDIR", tmp.path());
  Docker docker{net::Context()};
  docker.setAccess(host::NewExecutor(true, base::ProcessEnv, net::Context()), false);
  fakes::RecordingLogger log;
  auto yes = docker.ImageHasFile(&log, "r/s:2", "/app/healthcheck");
  ASSERT_TRUE(yes) << yes.error().message();
  EXPECT_TRUE(*yes);
  // A file that is not in the image is a normal answer of false, not an error.
  auto no = docker.ImageHasFile(&log, "r/s:2", "/bin/curl");
  ASSERT_TRUE(no) << no.error().message();
  EXPECT_FALSE(*no);
  EXPECT_EQ(ReadFile(fake / "containers"), "");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  WriteFile(fake / "state", "image_present=absent\n");
  auto absent = docker.ImageHasFile(&log, "r/s:3", "/app/healthcheck");
  ASSERT_FALSE(absent);
  // Only the end is compared: the daemon's own words must survive whatever context is put in front
  // of them.
  EXPECT_TRUE(absent.error().message().ends_with("No such image: r/s:3"))
      << absent.error().message();
  std::string calls = ReadFile(fake / "calls.log");
  EXPECT_NE(calls.find("docker create --pull=never r/s:2\n"), std::string::npos) << calls;
  // The search text does not match the option in "--pull=never r/s:2", since "=never" stands
  // between the two words. Only a separate pull command would be found.
  EXPECT_EQ(calls.find("pull r/s"), std::string::npos);
  // The container is created but never started, so no code from the image runs during a probe.
  EXPECT_EQ(calls.find(" start "), std::string::npos);
}

}  // namespace
}  // namespace velmora::install
