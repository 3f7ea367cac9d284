// `velmora extension` against the stand-in: upload with the size cap, read,
// download to a file (safely named, never replacing a file), list and delete.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "e2e/memory_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

class Extension : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no command is launched at a server
  // that did not start.
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    run.server = server.url("http");
  }
  // Uploads path under name and cuts the new ID, 36 characters of UUID text, out of the printed
  // report. The newline in the label ties the match to the start of a line. Without a match the
  // result is empty, and the caller's comparisons with the listing then fail.
  std::string Create(const std::string& name, const std::string& path) {
    auto r = run.Run({"extension", "create", "--display-name", name, "--file", path});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string label = "\nID:               ";
    size_t at = r.out.find(label);
    return at == std::string::npos ? "" : r.out.substr(at + label.size(), 36);
  }
  standin::StandIn server;
  MemoryRun run;
  TempDir files;
};

TEST_F(Extension, UploadThenDownloadItBack) {
  // Two letters, two control bytes and the ten characters of " jar bytes" make the 14 bytes the
  // report must show below.
  WriteFile(files / "plugin.jar", "PK\x03\x04 jar bytes");
  auto r = run.Run({"extension", "create", "--display-name", "tagger", "--file",
                    files / "plugin.jar", "--description", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Extension created successfully!\n\nID:               ")) << r.out;
  EXPECT_NE(r.out.find("\nDisplay Name:     tagger\nOwner:            "), std::string::npos)
      << r.out;  // an empty description prints no line
  EXPECT_NE(r.out.find("\nType:             JAVA_PROCESSOR\nFilename:         plugin.jar\n"),
            std::string::npos);
  EXPECT_NE(
      r.out.find("\nFile Size:        14 bytes\nStatus:           ACTIVE\nCreated:          "),
      std::string::npos);
  // A key absent from the recorded request would read as null, not "", so the description check
  // also shows that the empty value was sent. The filename check shows that the directory part of
  // the path was left out.
  auto req = CallsOf(server, "CreateExtension")[0]["request"];
  EXPECT_EQ(req["filename"], "plugin.jar");
  EXPECT_EQ(req["description"], "");
  // The label column is 18 characters wide: "ID:" and 15 spaces. The first "ID:" in the report
  // belongs to the extension itself.
  const std::string id = r.out.substr(r.out.find("ID:") + 18, 36);

  auto got = run.Run({"extension", "get", id, "-o", files / "copy.jar"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("\"displayName\": \"tagger\""), std::string::npos) << got.out;
  // The note goes to standard error, apart from the JSON on standard output.
  EXPECT_EQ(got.err, "Extension JAR downloaded to " + (files / "copy.jar") + "\n");
  EXPECT_EQ(ReadFile(files / "copy.jar"), "PK\x03\x04 jar bytes");

  // Under the stored name in the current directory; an existing file is kept.
  TempDir cwd;
  // With both flags given, -O wins: the file lands in the working directory and the path after -o
  // is not created.
  auto named =
      run.Run({"extension", "get", id, "-O", "-o", files / "ignored.jar"}, "", {}, cwd.path());
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(ReadFile(cwd / "plugin.jar"), "PK\x03\x04 jar bytes");
  EXPECT_FALSE(PathExists(files / "ignored.jar"));
  // The same directory still holds plugin.jar from the run before, which is what makes this one
  // fail.
  auto again = run.Run({"extension", "get", id, "-O"}, "", {}, cwd.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Error: error writing JAR to file: plugin.jar already exists; not "
                           "replacing it (use -o to choose another path)"),
            std::string::npos)
      << again.err;
  // Neither the finished download nor the refused one may leave a temporary file behind.
  EXPECT_TRUE(FilesWithPrefix(cwd.path(), ".velmora-download").empty());

  // The clash is on the display name, so this has to run before the delete below, while "tagger"
  // still exists.
  auto dup =
      run.Run({"extension", "create", "--display-name", "tagger", "--file", files / "plugin.jar"});
  EXPECT_EQ(dup.err,
            "Error: an extension with display name 'tagger' already exists for this owner\n");

  EXPECT_EQ(run.Run({"extension", "delete", id}).out,
            "Extension " + id + " deleted successfully\n");
  auto missing = run.Run({"extension", "get", id});
  EXPECT_EQ(missing.err, "Error: extension not found: " + id + "\n");
}

TEST_F(Extension, OversizedFileIsRefusedBeforeAnyConnection) {
  const std::string big = files / "big.jar";
  WriteFile(big, "");
  // Extends the empty file to 1073741825 bytes, one past the cap, without writing any data. The LL
  // suffix keeps the arithmetic in 64 bits.
  ASSERT_EQ(truncate(big.c_str(), (1LL << 30) + 1), 0);
  MemoryRun offline;
  offline.server = "http://127.0.0.1:1";  // nothing listens there
  auto r = offline.Run({"extension", "create", "--display-name", "x", "--file", big});
  EXPECT_EQ(r.status, 1);
  // An exact match: had the command tried the dead address first, a connection error would stand
  // here instead.
  EXPECT_EQ(r.err,
            "Error: failed to read extension file: file size exceeds maximum allowed size of "
            "1073741824 bytes\n");
}

TEST(ExtensionDownload, ServerChosenNamesStayInTheCurrentDirectory) {
  const std::string id = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // "amFy" is base64 of "jar".
  standin::StandIn server({.scenario = R"({"methods": {
      "velmora.v1.ExtensionService/GetExtension": {"reply": {"display_name": "x"}},
      "velmora.v1.ExtensionService/DownloadExtension": [
        {"times": 1, "reply": {"filename": "../x.jar", "plugin_content": "amFy"}},
        {"times": 1, "reply": {"filename": "   ", "plugin_content": "amFy"}},
        {"times": 1, "reply": {"plugin_content": "amFy"}},
        {"times": 1, "reply": {"filename": ".bashrc", "plugin_content": "amFy"}},
        {"times": 1, "code": 14, "message": "gone"}]}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run;
  run.server = server.url("http");
  TempDir root;
  // The working directory sits one level below root, so a name of "../x.jar" taken literally would
  // land in root, where the check after the loop looks for it.
  const std::string cwd = root / "work";
  ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);

  // In the order of the scripted replies, one per run. In "../x.jar" the leading dot and the slash
  // each become an underscore, giving "_._x.jar"; a blank name becomes "memory"; nullptr marks the
  // reply with no filename, where the ID names the file.
  const std::vector<const char*> wanted = {"_._x.jar", "memory", nullptr, "_bashrc"};
  for (const char* want : wanted) {
    std::string name = want != nullptr ? want : id + ".jar";
    auto r = run.Run({"extension", "get", id, "-O"}, "", {}, cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Extension JAR downloaded to " + name + "\n");
    EXPECT_EQ(ReadFile(cwd + "/" + name), "jar");
  }
  EXPECT_FALSE(PathExists(root / "x.jar"));

  // The four runs above used up the good replies, so this download meets the scripted error, after
  // the metadata call has succeeded.
  auto failed = run.Run({"extension", "get", id, "-o", "out.jar"}, "", {}, cwd);
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("\"displayName\": \"x\""), std::string::npos);  // printed first
  EXPECT_EQ(failed.err, "Error: download failed: gone\n");
  EXPECT_FALSE(PathExists(cwd + "/out.jar"));
  EXPECT_TRUE(FilesWithPrefix(cwd, ".velmora-download").empty());
}

// A name that would show otherwise than it is on a terminal (a C1 control, a
// bidirectional override or isolate, a right-to-left mark) is not used: the
// ID-based name stands in. A destination the user names is printed escaped.
TEST(ExtensionDownload, NamesWithControlsOrBidiFallBackToTheID) {
  const std::string id = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::vector<std::string> names = {"c1\u009bz.jar", "bidi\u202etxt.exe", "rlm\u200fx.jar",
                                          "iso\u2066x.jar", "alm\u061cx.jar"};
  nlohmann::json replies = nlohmann::json::array();
  for (const auto& n : names) {
    // nlohmann turns a brace list into an object when every element is a pair starting with a
    // string, so this appends one reply object.
    replies.push_back({{"times", 1}, {"reply", {{"filename", n}, {"plugin_content", "amFy"}}}});
  }
  // Answers the final run, the one with -o, whose destination does not come from this filename.
  replies.push_back({{"reply", {{"filename", "x.jar"}, {"plugin_content", "amFy"}}}});
  standin::StandIn server(
      {.scenario = nlohmann::json{{"methods",
                                   {{"velmora.v1.ExtensionService/GetExtension",
                                     {{"reply", {{"display_name", "x"}}}}},
                                    {"velmora.v1.ExtensionService/DownloadExtension", replies}}}}
                       .dump()});
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run;
  run.server = server.url("http");
  for (const auto& n : names) {
    // Every name falls back to the same ID-based file, and an existing file is not replaced, so a
    // shared directory would fail from the second name on.
    TempDir cwd;
    auto r = run.Run({"extension", "get", id, "-O"}, "", {}, cwd.path());
    ASSERT_EQ(r.status, 0) << base::Quote(n) << r.err;
    EXPECT_EQ(r.err, "Extension JAR downloaded to " + id + ".jar\n") << base::Quote(n);
    EXPECT_EQ(ReadFile(cwd / (id + ".jar")), "jar");
    // ".", ".." and the one file.
    EXPECT_EQ(FilesWithPrefix(cwd.path(), "").size(), 3u) << base::Quote(n);
  }
  TempDir cwd;
  auto named = run.Run({"extension", "get", id, "-o", "out\x1b[31m\u0085.jar"}, "", {}, cwd.path());
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.err, "Extension JAR downloaded to out\\x1b[31m\\u0085.jar\n");
  EXPECT_EQ(ReadFile(cwd / "out\x1b[31m\u0085.jar"), "jar");
}

TEST_F(Extension, ListFormsAndPaging) {
  WriteFile(files / "a.jar", "a");
  // The name is longer than the 30-character column, so listings show its first 27 characters and
  // "...".
  const std::string first = Create("alpha-extension-with-a-very-long-name", files / "a.jar");
  const std::string second = Create("beta", files / "a.jar");

  auto table = run.Run({"extension", "list", "--max-results", "1"});
  ASSERT_EQ(table.status, 0) << table.err;
  std::string header =
      "EXTENSION ID                         DISPLAY NAME                   "
      "STATUS     CREATED             \n";
  // The rule is as wide as the header: columns of 36, 30, 10 and 20 characters plus three
  // separating spaces make 99.
  EXPECT_TRUE(table.out.starts_with(header + std::string(99, '-') + "\n" + first +
                                    " alpha-extension-with-a-very... ACTIVE     "))
      << table.out;
  EXPECT_TRUE(
      table.err.starts_with("\nNext page available. Use: velmora extension list "
                            "--next-token "))
      << table.err;
  EXPECT_EQ(CallsOf(server, "ListExtensions")[0]["request"]["max_results"], 1);

  // Quiet wins over the format: bare IDs, in the order of creation.
  auto quiet = run.Run({"extension", "list", "-q", "-f", "compact"});
  EXPECT_EQ(quiet.out, first + "\n" + second + "\n");
  auto compact = run.Run({"extension", "list", "-f", "compact", "--max-results", "1"});
  EXPECT_TRUE(compact.out.starts_with(first + "\talpha-extension-with-a-very...\tACTIVE\t"));
  EXPECT_NE(compact.err.find("Next page available"), std::string::npos);
  // In JSON the token is part of the document, so the hint the table and compact forms print to
  // standard error is absent.
  auto json = run.Run({"extension", "list", "-f", "json", "--max-results", "1"});
  EXPECT_NE(json.out.find("\"nextToken\""), std::string::npos);
  EXPECT_EQ(json.err, "");
  auto filtered = run.Run({"extension", "list", "-n", "be*", "-q"});
  EXPECT_EQ(filtered.out, second + "\n");
  // Index 1 is the quiet listing, the second one run; without the flag the field is left out of
  // the request. A listing added earlier in this test would shift both indexes.
  EXPECT_FALSE(CallsOf(server, "ListExtensions")[1]["request"].contains("max_results"));

  // Format names are case-sensitive.
  auto upper = run.Run({"extension", "list", "-f", "JSON"});
  EXPECT_TRUE(upper.err.ends_with("Error: format must be 'json', 'table', or 'compact'\n"));
  auto none = run.Run({"extension", "list", "-n", "zzz*"});
  EXPECT_EQ(none.out, "No extensions found matching the criteria.\n");
}

}  // namespace
}  // namespace velmora::testing
