// `velmora memory create` against the stand-in.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/memory_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

class MemoryCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no command runs without a
    // server to talk to.
    ASSERT_TRUE(server.ok()) << server.error();
    run.server = server.url("http");
  }
  standin::StandIn server;
  MemoryRun run;
  TempDir files;
};

TEST_F(MemoryCreate, FromFilePrintsTheRecordAndSendsTheRequest) {
  // 600 bytes is long enough to keep the small-file warning away; it would come first on standard
  // output and break the starts_with check below.
  WriteFile(files / "notes.txt", std::string(600, 'n'));
  auto r = run.Run({"memory", "create", "--space-id", kSpace, "--file", files / "notes.txt",
                    "--metadata", "team=core", "--include-history"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = CreatedID(r.out);
  // A UUID in text form is 36 characters: 32 hex digits and 4 hyphens.
  ASSERT_EQ(id.size(), 36u) << r.out;
  // The expected text stops at "id=" because the job's own ID can't be known beforehand.
  EXPECT_TRUE(r.out.starts_with("Memory created successfully!\n\nID:            " + id +
                                "\nSpace ID:      " + kSpace +
                                "\nContent Type:  text/plain\nPage images:   enabled\n"
                                "Status:        COMPLETED\nLatest job:    id="))
      << r.out;
  EXPECT_NE(r.out.find("\nCreated by:    "), std::string::npos);
  // The time differs from run to run, so just the start of the year is pinned.
  EXPECT_NE(r.out.find("\nCreated at:    20"), std::string::npos);
  // The filename entry comes from the --file path, not from a flag, and is printed in key order
  // with the entry given by --metadata.
  EXPECT_TRUE(r.out.ends_with("Metadata:\n  filename: notes.txt\n  team: core\n")) << r.out;

  auto calls = CallsOf(server, "CreateMemory");
  ASSERT_EQ(calls.size(), 1u);
  const auto& req = calls[0]["request"];
  EXPECT_EQ(req["content_type"], "text/plain");
  EXPECT_EQ(req["extract_page_images"], true);
  // Without --id the request carries no memory_id at all, rather than an empty one.
  EXPECT_FALSE(req.contains("memory_id"));
  EXPECT_EQ(req["metadata"]["filename"], "notes.txt");
  // No chunking flag was given, so this pins the default strategy and size.
  EXPECT_EQ(req["chunking_config"]["recursive"]["chunk_size"], 512);
  EXPECT_EQ(calls[0]["metadata"]["x-api-key"][0], "test-key");

  // Without --include-history there is no job line.
  WriteFile(files / "other.txt", std::string(600, 'o'));
  auto plain = run.Run({"memory", "create", "--space-id", kSpace, "--file", files / "other.txt"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find("Latest job:"), std::string::npos);
}

TEST_F(MemoryCreate, ContentTypeComesFromTheFileName) {
  const std::string hostTable = files / "mime.types";
  // The table has a comment line, then a type followed by its extensions, parted here by tabs or
  // by two spaces, so the parser must take runs of either.
  WriteFile(hostTable, "# host registrations\ntext/markdown\t\tmd markdown\nimage/x-own  pdf\n");
  struct Case {
    std::string name;
    std::string table;  // "" = no host table
    std::vector<std::string> extra;
    std::string want;
  };
  // The cases also pin that an extension matches whatever its letter case (REPORT.PDF), that the
  // last extension decides (archive.tar.gz is gzip), and that --content-type wins over the name,
  // even when it is empty.
  const std::vector<Case> cases = {
      {"readme.md", "", {}, "application/octet-stream"},
      {"readme.md", hostTable, {}, "text/markdown"},
      {"REPORT.PDF", "", {}, "application/pdf"},
      {"scan.pdf", hostTable, {}, "image/x-own"},  // the host overrides the built-in entry
      {"archive.tar.gz", "", {}, "application/gzip"},
      {"Makefile", "", {}, "application/octet-stream"},
      {"page.html", "", {"--content-type", "text/x-mine"}, "text/x-mine"},
      {"page.html", "", {"--content-type", ""}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter goes in front so that the extension stays last: "readme.md" becomes
    // "0-readme.md", then "1-readme.md". As the path is also written into the content, the
    // repeated names don't clash as duplicates.
    const std::string path = files / (std::to_string(n++) + "-" + c.name);
    WriteFile(path, "content of " + path + std::string(600, '.'));
    std::vector<std::string> args = {"memory", "create", "--space-id", kSpace, "--file", path};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run.Run(args, "", {{"VELMORA_MIME_TYPES_FILE", c.table}});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    auto calls = CallsOf(server, "CreateMemory");
    // The log grows with each case, so the newest call is the one to check. The default "" lets a
    // request without the field pass for the empty --content-type case.
    EXPECT_EQ(calls.back()["request"].value("content_type", ""), c.want) << c.name;
  }
}

// The host's table is read up to 1 MiB: a larger one, or a device that never
// ends, is refused with a warning naming it and adds nothing.
TEST_F(MemoryCreate, TheMediaTypeTableHasASizeCap) {
  const std::string head = "text/x-from-table zzq\n";
  // Fills up to size with one long comment line, which adds no types. For 1048576 that is 22 bytes
  // of head, 1048553 of '#' and a newline. The size must be at least 23, or the unsigned
  // subtraction wraps round.
  auto padded = [&](size_t size) { return head + std::string(size - head.size() - 1, '#') + "\n"; };
  WriteFile(files / "exact.types", padded(1048576));
  WriteFile(files / "over.types", padded(1048577));
  struct Case {
    std::string table;
    std::string want;
    bool refused;
  };
  // The pair of files sits on either side of the limit, one byte apart. /dev/zero has no end, so
  // the read itself has to stop at the cap.
  const Case cases[] = {
      {files / "exact.types", "text/x-from-table", false},
      {files / "over.types", "application/octet-stream", true},
      {"/dev/zero", "application/octet-stream", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The zzq extension gets its type from the table alone, so application/octet-stream shows that
    // nothing of a refused table was used.
    const std::string note = files / (std::to_string(n++) + "-note.zzq");
    WriteFile(note, note + std::string(600, 'z'));
    auto r = run.Run({"memory", "create", "--space-id", kSpace, "--file", note}, "",
                     {{"VELMORA_MIME_TYPES_FILE", c.table}});
    ASSERT_EQ(r.status, 0) << c.table << ": " << r.err;
    EXPECT_EQ(CallsOf(server, "CreateMemory").back()["request"].value("content_type", ""), c.want)
        << c.table;
    const std::string warning =
        "Warning: refusing to read " + c.table + ": it is larger than 1048576 bytes\n";
    // The whole of standard error is compared, so an accepted table must cause no output, while a
    // refused one costs a warning but not the create.
    EXPECT_EQ(r.err, c.refused ? warning : "") << c.table;
  }
}

TEST_F(MemoryCreate, ContentFromStandardInputAndInlineText) {
  auto piped = run.Run({"memory", "create", "--space-id", kSpace}, "piped text");
  ASSERT_EQ(piped.status, 0) << piped.err;
  auto inlined = run.Run({"memory", "create", "--space-id", kSpace, "--content", "inline text"});
  ASSERT_EQ(inlined.status, 0) << inlined.err;
  // An empty --content counts as not given: standard input is read.
  auto emptyInline =
      run.Run({"memory", "create", "--space-id", kSpace, "--content", ""}, "from stdin");
  ASSERT_EQ(emptyInline.status, 0) << emptyInline.err;

  auto calls = CallsOf(server, "CreateMemory");
  ASSERT_EQ(calls.size(), 3u);
  // bytes travel as base64 in the record
  EXPECT_EQ(calls[0]["request"]["original_content"], "cGlwZWQgdGV4dA==");  // "piped text"
  EXPECT_EQ(calls[0]["request"]["content_type"], "text/plain");
  // There is no file to take a name from, so no metadata is sent.
  EXPECT_FALSE(calls[0]["request"].contains("metadata"));
  EXPECT_EQ(calls[1]["request"]["original_content"], "aW5saW5lIHRleHQ=");  // "inline text"
  EXPECT_EQ(calls[2]["request"]["original_content"], "ZnJvbSBzdGRpbg==");  // "from stdin"

  auto empty = run.Run({"memory", "create", "--space-id", kSpace}, "");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Error: no content provided via stdin\n");
  // Still three calls: empty standard input is refused before a request goes out.
  EXPECT_EQ(CallsOf(server, "CreateMemory").size(), 3u);
}

TEST_F(MemoryCreate, EmptyFileIsSentWithTheSmallFileAdvice) {
  WriteFile(files / "empty.txt", "");
  // Standard input has text on offer, so falling back to it when the file turns out empty would
  // show up as original_content in the request.
  auto r = run.Run({"memory", "create", "--space-id", kSpace, "--file", files / "empty.txt"},
                   "stdin must not be read");
  ASSERT_EQ(r.status, 0) << r.err;
  // The advice goes to standard output ahead of the record, and the exit status stays 0.
  EXPECT_TRUE(r.out.starts_with("Warning: File")) << r.out;
  auto calls = CallsOf(server, "CreateMemory");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0]["request"].contains("original_content"));
}

TEST_F(MemoryCreate, MetadataForms) {
  WriteFile(files / "meta.json", R"({"nested": {"b": 2, "a": [1, "x"]}, "flag": true, "n": null})");
  WriteFile(files / "null.json", "null");
  WriteFile(files / "doc.txt", std::string(600, 'd'));
  // The flags are merged in order and a later value replaces an earlier one: rep ends as 2, and
  // the given filename replaces doc.txt. Text splits at the first "=", so a=b=c gives key a with
  // value b=c, and =x gives an empty key. A comma doesn't split a value, and a file holding JSON
  // null adds nothing.
  auto r = run.Run({"memory",     "create",
                    "--space-id", kSpace,
                    "--file",     files / "doc.txt",
                    "--metadata", "a=b=c",
                    "--metadata", "=x",
                    "--metadata", "count=3",
                    "--metadata", R"({"num": 3, "big": 1234567, "tiny": 0.00001})",
                    "--metadata", "@" + files / "meta.json",
                    "--metadata", "@" + files / "null.json",
                    "--metadata", "filename=chosen, with comma",
                    "--metadata", "rep=1",
                    "--metadata", "rep=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Keys are sorted, the empty one first. Large and tiny numbers switch to exponent form (1234567
  // prints as 1.234567e+06) while 3 stays plain; nested values print as compact JSON with their
  // own keys sorted.
  EXPECT_TRUE(
      r.out.ends_with("Metadata:\n"
                      "  : x\n"
                      "  a: b=c\n"
                      "  big: 1.234567e+06\n"
                      "  count: 3\n"
                      "  filename: chosen, with comma\n"
                      "  flag: true\n"
                      "  n: null\n"
                      "  nested: {\"a\":[1,\"x\"],\"b\":2}\n"
                      "  num: 3\n"
                      "  rep: 2\n"
                      "  tiny: 1e-05\n"))
      << r.out;
  auto req = CallsOf(server, "CreateMemory").back()["request"];
  EXPECT_EQ(req["metadata"]["count"], "3");  // key=value stays text
  EXPECT_EQ(req["metadata"]["num"], 3);      // JSON keeps its number
}

TEST_F(MemoryCreate, PageImageChoice) {
  struct Case {
    std::vector<std::string> flags;
    bool want;
  };
  // Either flag can be given a value, so --no-extract-page-images=false is a double negative and
  // turns page images on.
  const std::vector<Case> cases = {
      {{"--no-extract-page-images"}, false},
      {{"--no-extract-page-images=false"}, true},
      {{"--extract-page-images=false"}, false},
      {{"--extract-page-images"}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter makes the content differ from case to case, since the same text would be refused
    // as a duplicate.
    std::vector<std::string> args = {"memory", "create",    "--space-id",
                                     kSpace,   "--content", "page choice " + std::to_string(n++)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run.Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("Page images:   ") + (c.want ? "enabled" : "disabled")),
              std::string::npos)
        << c.flags[0];
    EXPECT_EQ(CallsOf(server, "CreateMemory").back()["request"]["extract_page_images"], c.want)
        << c.flags[0];
  }
}

TEST_F(MemoryCreate, ClientChosenIDAndConflicts) {
  const std::string id = "5f0c2b9a-1d4e-4c8b-9a7e-3b2d1c0f9e8d";
  auto first = run.Run({"memory", "create", "--space-id", kSpace, "--id", id, "--content", "one"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(CreatedID(first.out), id);
  // The content differs from the first create, so the ID alone causes this conflict.
  auto again = run.Run({"memory", "create", "--space-id", kSpace, "--id", id, "--content", "two"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "Error: a memory with ID '" + id + "' (or matching content/metadata) already exists\n");

  // Here the content alone clashes with the first create. As the user gave no ID, the message
  // names the space instead.
  auto dup = run.Run({"memory", "create", "--space-id", kSpace, "--content", "one"});
  EXPECT_EQ(dup.status, 1);
  EXPECT_EQ(dup.err, std::string("Error: a memory with this content and metadata already exists "
                                 "in space '") +
                         kSpace + "'\n");
}

TEST(MemoryCreateServer, MissingSpaceIsNamed) {
  // Code 5 is NOT_FOUND in gRPC. The command replaces the server's own text with a message naming
  // the space ID it was given.
  standin::StandIn server(
      {.scenario = R"({"methods": {"velmora.v1.MemoryService/CreateMemory": {"code": 5,
                       "message": "no such space"}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  auto r = run.Run({"memory", "create", "--space-id", kSpace, "--content", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("Error: space not found: ") + kSpace + "\n");
}

// Flag values are checked once the client exists; none of these reaches the
// server.
TEST_F(MemoryCreate, BadInputIsRefusedWithoutACall) {
  WriteFile(files / "f.txt", "x");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Some expected texts end in ": " because what follows is detail from the parser or the system,
  // so they are compared as prefixes.
  const std::vector<Case> cases = {
      {{"--content", "a", "--file", files / "f.txt"},
       "Error: please specify only one content source: either --content or --file\n"},
      {{"--content", "a", "--include-history", "--no-history"},
       "Error: cannot use --include-history and --no-history together\n"},
      {{"--content", "a", "--extract-page-images", "--no-extract-page-images"},
       "Error: cannot use --extract-page-images and --no-extract-page-images together\n"},
      {{"--content", "a", "--metadata", "novalue"},
       "Error: invalid metadata format: novalue (supported formats: key=value, @file.json, or "
       "{\"key\":\"value\"})\n"},
      {{"--content", "a", "--metadata", "{not json}"},
       "Error: error parsing inline JSON metadata: "},
      {{"--content", "a", "--metadata", "@" + files / "missing.json"},
       "Error: error reading metadata file " + files / "missing.json" + ": "},
      {{"--content", "a", "--id", "not-a-uuid"}, "Error: invalid memory ID: invalid UUID format: "},
      {{"--file", files / "missing.txt"}, "Error: error opening file: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"memory", "create", "--space-id", kSpace};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run.Run(args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // A bad value gets just its error, without the usage text.
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
  }
  auto badSpace = run.Run({"memory", "create", "--space-id", "nope", "--content", "a"});
  EXPECT_TRUE(badSpace.err.starts_with("Error: invalid space ID: invalid UUID format: "))
      << badSpace.err;
  // One check after all the cases is enough, because the log would still hold a call made by an
  // earlier one.
  EXPECT_TRUE(CallsOf(server, "CreateMemory").empty());
}

TEST(MemoryCreateChunking, RefusedBeforeAnyConnection) {
  // Nothing is expected to listen on port 1, so trying to connect would give the connection error.
  // Its absence below shows that the flags were checked first.
  MemoryRun run{.server = "http://127.0.0.1:1"};
  // An overlap equal to the chunk size is the smallest one refused here: each chunk would start
  // where the last one did, and never move on.
  auto overlap = run.Run({"memory", "create", "--space-id", kSpace, "--content", "a",
                          "--chunk-size", "100", "--chunk-overlap", "100"});
  EXPECT_EQ(overlap.status, 1);
  EXPECT_EQ(overlap.err.find("Failed to establish connection"), std::string::npos) << overlap.err;
  EXPECT_NE(overlap.err.find("Error: "), std::string::npos) << overlap.err;

  auto strategy = run.Run({"memory", "create", "--space-id", kSpace, "--chunking", "bogus"});
  EXPECT_EQ(strategy.status, 1);
  EXPECT_EQ(strategy.err.find("Failed to establish connection"), std::string::npos);

  // A chunk size makes no sense with the none strategy, so the pair is refused rather than the
  // size ignored.
  auto none = run.Run({"memory", "create", "--space-id", kSpace, "--content", "a", "--chunking",
                       "none", "--chunk-size", "10"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err.find("Failed to establish connection"), std::string::npos) << none.err;

  // The help needs neither a space ID nor a server that answers.
  auto help = run.Run({"memory", "create", "--chunking-help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("Available Chunking Strategies:"), std::string::npos);

  auto noSpace = run.Run({"memory", "create", "--content", "a"});
  EXPECT_EQ(noSpace.status, 1);
  EXPECT_NE(noSpace.err.find("space-id"), std::string::npos) << noSpace.err;
}

}  // namespace
}  // namespace velmora::testing
