// `velmora ocr` against the stand-in: markdown reflow of the pages with
// per-page failures warned about, JSON to a file, the request the flags make,
// and bad input refused before any call.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

using standin::StandIn;

std::string Pages(const std::string& replies) {
  return R"({"methods": {"velmora.v1.OcrService/OcrDocument": {"replies": [)" + replies + "]}}}";
}

// Page 0 failed; page 1 holds markdown that the reflow rearranges.
const char* kTwoPages = R"({"detected_format": "INPUT_FORMAT_TIFF", "page_count": 2, "pages": [
  {"page_index": 0, "status": {"code": 13, "message": "  "}},
  {"page_index": 1, "page": {"markdown": "# Title\r\nfirst line of a\nparagraph that joins.\nA SHOUTED LINE\n- one\n- two\nformula $$x^2$$ inline\n```\ncode   \n```\n[12] A reference.\n"}}]})";

// GoogleTest builds a new fixture for each test, so the home and data directories are never shared
// between tests.
class Ocr : public ::testing::Test {
 protected:
  ProcessResult Run(const StandIn& server, std::vector<std::string> args,
                    const std::string& input = "") {
    std::vector<std::string> argv = {BuiltProgram("velmora"), "ocr"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (std::string a : std::vector<std::string>{"--server", server.url("http"), "--api-key", "k"})
      argv.push_back(a);
    std::map<std::string, std::optional<std::string>> env;
    // An empty home keeps settings stored on the machine out of the run.
    env["VELMORA_HOME_DIR"] = home_.path();
    // Given no value at all rather than an empty one, so the caller's environment cannot compete
    // with the flags above.
    for (const char* v : {"VELMORA_PROFILE", "VELMORA_SERVER_URL", "VELMORA_API_KEY",
                          "VELMORA_CLI_SKIP_CONNECT_PROBE"})
      env[v] = std::nullopt;
    return RunProcess(argv, {.env = env, .input = input});
  }
  TempDir home_, data_;
};

TEST_F(Ocr, MarkdownIsReflowedAndFailedPagesAreWarnedAbout) {
  StandIn server({.scenario = Pages(kTwoPages)});
  ASSERT_TRUE(server.ok()) << server.error();
  // The upper-case format and the padded " TIF " check that both values are normalised. The
  // explicit length 8 keeps the NUL in the input, which would otherwise end the string after three
  // characters.
  auto r = Run(server, {"--format", "MARKDOWN", "--input-format", " TIF ", "--start-page", "0"},
               std::string("II*\0data", 8));
  EXPECT_EQ(r.status, 0) << r.err;
  // The page's message is only blanks, so "unknown error" takes its place. One failed page leaves
  // the exit status at 0.
  EXPECT_EQ(r.err, "Warning: page 0 failed (13): unknown error\n");
  // The two paragraph lines are joined, the capitals stay on a line of their own, the inline
  // formula becomes a block, and carriage returns and the blanks after "code" are gone.
  EXPECT_EQ(r.out,
            "# Title\n"
            "\n"
            "first line of a paragraph that joins.\n"
            "\n"
            "A SHOUTED LINE\n"
            "- one\n"
            "- two\n"
            "\n"
            "formula\n"
            "\n"
            "$$\n"
            "x^2\n"
            "$$\n"
            "\n"
            "inline\n"
            "\n"
            "```\n"
            "code\n"
            "```\n"
            "\n"
            "[12] A reference.\n");
  auto calls = server.Records();
  ASSERT_EQ(calls.size(), 1u);
  // The content is the base64 of all eight input bytes, NUL included. start_page is present
  // although it is 0, because the flag was given.
  EXPECT_EQ(calls[0]["request"], nlohmann::json::parse(R"({"content": "SUkqAGRhdGE=",
      "format": "INPUT_FORMAT_TIFF", "include_markdown": true, "start_page": 0})"));

  // Raw markdown keeps the empty section of the failed page.
  auto raw = Run(server, {"--format", "markdown", "--markdown-raw", "--file", "-"}, "x");
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_TRUE(raw.out.starts_with("\n\n# Title\r\nfirst line")) << raw.out;
}

TEST_F(Ocr, JSONToAFile) {
  StandIn server({.scenario = Pages(kTwoPages)});
  ASSERT_TRUE(server.ok()) << server.error();
  WriteFile(data_ / "doc.pdf", "%PDF-1.4");
  const std::string out = data_ / "out.json";
  // No --format is given and the output is JSON. The negative markdown width passes here, while
  // the same value is refused when markdown is requested.
  auto r = Run(server, {"--file", data_ / "doc.pdf", "-o", out, "--include-raw-json", "--end-page",
                        "3", "--markdown-width", "-1", "ignored-argument"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The warning and the notice both go to standard error, leaving standard output empty.
  EXPECT_EQ(r.err,
            "Warning: page 0 failed (13): unknown error\nOCR output written to " + out + "\n");
  std::string json = ReadFile(out);
  EXPECT_TRUE(json.ends_with("}\n")) << json;
  auto doc = nlohmann::json::parse(json);
  EXPECT_EQ(doc["pageCount"], 2);
  EXPECT_EQ(doc["pages"][0]["status"]["code"], 13);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto calls = server.Records();
  ASSERT_EQ(calls.size(), 1u);
  // Without --input-format and --start-page the request has neither field.
  EXPECT_EQ(calls[0]["request"], nlohmann::json::parse(R"({"content": "JVBERi0xLjQ=",
      "include_raw_json": true, "end_page": 3})"));
}

TEST_F(Ocr, BadInputIsRefusedBeforeAnyCall) {
  // One server serves all cases, so the single check at the end covers every one of them.
  StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  WriteFile(data_ / "empty.pdf", "");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--file", "-"}, "", "Error: no input provided via stdin\n"},
      {{"--file", data_ / "empty.pdf"}, "", "Error: input file is empty\n"},
      {{"--format", "text"}, "x", "Error: unsupported format 'text': expected json, markdown\n"},
      {{"--format", "markdown", "--markdown-width", "-1"},
       "x",
       "Error: markdown width must be greater than or equal to zero\n"},
      {{"--input-format", "gif"},
       "x",
       "Error: invalid input format: gif (expected auto, pdf, tiff, png, jpeg, bmp)\n"},
      {{"--start-page", "-1"}, "x", "Error: start-page must be non-negative\n"},
      {{"--end-page", "-2"}, "x", "Error: end-page must be non-negative\n"},
      {{"--start-page", "5", "--end-page", "3"},
       "x",
       "Error: end-page must be greater than or equal to start-page\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = Run(server, c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error);
  }
  auto missing = Run(server, {"--file", data_ / "missing.pdf"});
  // Only the start is compared, leaving the reason that follows open.
  EXPECT_TRUE(missing.err.starts_with("Error: failed to read input file: ")) << missing.err;
  EXPECT_TRUE(server.Records().empty());
}

TEST_F(Ocr, CallFailureIsWordedAndNotRetried) {
  // A retry-after of 0 would allow an immediate retry, so a retrying command would soon leave a
  // second record.
  StandIn server({.scenario = R"({"methods": {"velmora.v1.OcrService/OcrDocument":
      {"code": 8, "message": "busy", "headers": {"retry-after": "0"}}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  auto r = Run(server, {}, "x");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed to ocr document: rate limit exceeded: busy\n");
  EXPECT_EQ(server.Records().size(), 1u);
}

}  // namespace
}  // namespace velmora::testing
