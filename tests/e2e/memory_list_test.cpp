// `velmora memory list` against the stand-in: the table, compact, JSON and
// quiet forms, client-side filters and ordering, the next-page command, and
// bad input refused before any call.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include "api/memory_service.h"
#include "api/record_json.h"
#include "base/base64.h"
#include "net/connection.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "standin/launch.h"
#include "support/run.h"
#include "velmora/v1/memory.pb.h"

extern char** environ;

namespace velmora::testing {
namespace {

using standin::StandIn;

// A final newline ends the last line and does not start an empty one: "a\nb\n" gives two elements
// and "" gives none. A blank line in the middle stays as an empty element, so indexes match the
// printed lines.
std::vector<std::string> base_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The same id appears twice: as text here, for the command line, and as base64 in the space_id
// fields below, because proto JSON writes bytes fields that way. The two spellings must change
// together.
const char* kSpace = "22222222-2222-2222-2222-222222222222";

// Three memories of kSpace, created years ago (the table prints the year).
const char* kMemories = R"([
 {"memory": {"memory_id": "ERERERERERERERERERERAQ==", "space_id": "IiIiIiIiIiIiIiIiIiIiIg==",
   "content_type": "text/plain", "processing_status": "COMPLETED",
   "page_image_status": "COMPLETED", "original_content_length": "1500",
   "created_by_id": "d3d3d3d3d3d3d3d3d3d3dw==",
   "metadata": {"filename": "  notes\t.txt ", "team": "search"},
   "created_at": "2020-01-02T03:04:05Z"}, "content": "alpha"},
 {"memory": {"memory_id": "ERERERERERERERERERERAg==", "space_id": "IiIiIiIiIiIiIiIiIiIiIg==",
   "content_type": "application/vnd.openxmlformats-officedocument.spreadsheet",
   "processing_status": "PENDING", "page_image_status": "PROCESSING", "page_image_count": 2,
   "created_at": "2021-03-04T05:06:07Z"}, "content": "beta"},
 {"memory": {"memory_id": "ERERERERERERERERERERAw==", "space_id": "IiIiIiIiIiIiIiIiIiIiIg==",
   "processing_status": "FAILED", "original_content_length": "9",
   "metadata": {"team": "ops"}}, "content": "gamma"}])";

// GoogleTest builds a new fixture for each test, so Records() starts empty and call counts belong
// to that test alone. server_ is declared after the directories and is therefore destroyed before
// them.
class MemoryList : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file is written before the server is launched with its path on the command line.
    WriteFile(data_ / "memories.json", kMemories);
    server_ = std::make_unique<StandIn>(
        StandIn::Options{.extraArgs = {"--memories", data_ / "memories.json"}});
    // A fatal failure in SetUp keeps the test body from running, so tests can use server_ without
    // checking it again.
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  // The test's own flags come first, then the server address and key. The home directory is an
  // empty temporary one and the nullopt entries cover settings the tester's shell might hold, so
  // results do not depend on the machine. TZ is fixed because the table prints dates.
  ProcessResult Run(std::vector<std::string> args) {
    std::vector<std::string> argv = {BuiltProgram("velmora"), "memory", "list"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (std::string a :
         std::vector<std::string>{"--server", server_->url("http"), "--api-key", "k"})
      argv.push_back(a);
    std::map<std::string, std::optional<std::string>> env;
    env["VELMORA_HOME_DIR"] = home_.path();
    env["TZ"] = "UTC";
    for (const char* v : {"VELMORA_PROFILE", "VELMORA_SERVER_URL", "VELMORA_API_KEY",
                          "VELMORA_CLI_SKIP_CONNECT_PROBE"})
      env[v] = std::nullopt;
    return RunProcess(argv, {.env = env});
  }
  TempDir home_, data_;
  std::unique_ptr<StandIn> server_;
};

TEST_F(MemoryList, TableSortedOnThePageWithItsArrow) {
  auto r = Run({"--space-id", kSpace, "--sort-by", "Created_At", "--sort-order", "desc"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Rows come newest first, and the memory without a creation time comes last. The long type is
  // cut to 40 characters, 37 plus three dots, and the file name loses its outer blanks and its
  // tab. The rule of dashes reaches the end of the FILENAME heading: cells of 36, 40, 10, 12, 12,
  // 3 and 8 plus six spaces make 127, so a longer name runs past it.
  EXPECT_EQ(r.out,
            "MEMORY ID                            CONTENT TYPE                                   "
            "SIZE CREATED ↓    STATUS       IMG FILENAME\n" +
                std::string(127, '-') +
                "\n"
                "11111111-1111-1111-1111-111111111102 application/vnd.openxmlformats-office...  "
                "       -- Mar  4  2021 PENDING      R:2 --\n"
                "11111111-1111-1111-1111-111111111101 text/plain                               "
                "    1.5 kB Jan  2  2020 COMPLETED      0 notes.txt\n"
                "11111111-1111-1111-1111-111111111103 --                                       "
                "       9 B N/A          FAILED         - --\n");
  auto calls = server_->Records();
  ASSERT_EQ(calls.size(), 1u);
  // The sort flags still travel with the request, in normal form: Created_At becomes lower case
  // and desc becomes DESCENDING.
  EXPECT_EQ(calls[0]["request"], nlohmann::json::parse(R"({"space_id": "IiIiIiIiIiIiIiIiIiIiIg==",
                                      "sort_by": "created_at", "sort_order": "DESCENDING"})"));

  // The blank on each side of the searched text proves that the 57-character type fills its cell
  // uncut.
  auto wide = Run({"--space-id", kSpace, "--no-trunc", "--type",
                   "application/vnd.openxmlformats-officedocument.spreadsheet"});
  EXPECT_NE(wide.out.find(" application/vnd.openxmlformats-officedocument.spreadsheet "),
            std::string::npos)
      << wide.out;
}

TEST_F(MemoryList, NextPageCommandRepeatsTheGivenFlags) {
  // The server's page holds two memories and the label leaves one. The token stays "2" because it
  // follows the server's page, not what was left after filtering.
  auto r = Run({"--space-id", kSpace, "--max-results", "2", "-f", "compact", "--label",
                "team=search", "--include-history=false", "--no-trunc"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The last two columns are the image code and the number of metadata entries, here filename and
  // team. The suggested command spells short flags out in full, so -f comes back as --format, and
  // it keeps --include-history=false because the flag was given explicitly.
  EXPECT_EQ(r.out,
            "11111111-1111-1111-1111-111111111101\ttext/plain\t2020-01-02T03:04:05Z\t"
            "77777777-...\tCOMPLETED\t0\t2\n"
            "\n"
            "Note: label, type, and created-by filters are applied client-side. For large "
            "result sets, consider using API-level filters.\n"
            "\n"
            "Next page token: 2\n"
            "\n"
            "To fetch the next page, run:\n"
            "  velmora memory list --space-id 22222222-2222-2222-2222-222222222222 --next-token "
            "\"2\" --max-results 2 --format compact --label team=search "
            "--include-history=false --no-trunc\n");
  auto calls = server_->Records();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["request"]["max_results"], 2);
  EXPECT_EQ(calls[0]["request"]["include_processing_history"], false);

  // Starting from token 1, the output is the second memory. The suggested command carries the new
  // token in place of the old one, and no filter note appears since no client-side filter was
  // given.
  auto quiet = Run({"--space-id", kSpace, "--max-results", "1", "-q", "--next-token", "1"});
  EXPECT_EQ(quiet.out,
            "11111111-1111-1111-1111-111111111102\n"
            "\n"
            "Next page token: 2\n"
            "\n"
            "To fetch the next page, run:\n"
            "  velmora memory list --space-id 22222222-2222-2222-2222-222222222222 --next-token "
            "\"2\" --max-results 1 --quiet\n");
}

TEST_F(MemoryList, JSONHoldsOnlyTheMemoriesLeftAfterClientSideFilters) {
  auto r = Run({"--space-id", kSpace, "--format", "json", "--created-by",
                "77777777-7777-7777-7777-777777777777"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With a filter note the output is no longer one JSON document, and parsing would throw on the
  // trailing text. The position of the note is where the document is cut off.
  auto note = r.out.find("\n\nNote: label, type, and created-by filters");
  ASSERT_NE(note, std::string::npos) << r.out;
  auto doc = nlohmann::json::parse(r.out.substr(0, note));
  // Only the first seeded memory has a creator, so the other two fall to the filter.
  ASSERT_EQ(doc["memories"].size(), 1u);
  EXPECT_EQ(doc["memories"][0]["memoryID"], "11111111-1111-1111-1111-111111111101");
  EXPECT_FALSE(doc.contains("nextToken"));

  // The two filters work in different places: the status goes to the server, upper-cased, while
  // the label is matched on the returned page. An empty result still exits with 0 and prints the
  // message without the filter note.
  auto none = Run({"--space-id", kSpace, "--label", "team=nobody", "--status", "completed"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No memories found matching the criteria.\n");
  // back() picks the latest call, as the first run in this test has already left a record.
  EXPECT_EQ(server_->Records().back()["request"]["status_filter"], "COMPLETED");
}

TEST(MemoryListRows, SizesImageCodesAndRecentDates) {
  // Created an hour ago: the table shows the time of day instead of the year.
  const auto hourAgo = std::chrono::system_clock::now() - std::chrono::hours(1);
  // One instant is formatted twice, in UTC: once as the seed's timestamp and once as the cell
  // expected in the table. The child runs with TZ=UTC, so both name the same hour.
  const time_t t = std::chrono::system_clock::to_time_t(hourAgo);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char stamp[32], shown[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  strftime(shown, sizeof shown, "%b %e %H:%M", &utc);
  struct Row {
    std::string length;  // original_content_length, "" for none
    std::string imageStatus;
    int imageCount;
    std::string size, img;
  };
  // Sizes use decimal units, with one decimal below ten. 9960 is 9.96 kB, which rounds up to ten
  // and loses its decimal; 999600 rounds to 1000 but keeps the kB unit already chosen; a negative
  // length prints as 0 B. An image code gets its page count only when that is above zero, except
  // COMPLETED, which prints the bare count even at 0.
  const std::vector<Row> rows = {
      {"9960", "PENDING", 0, "10 kB", "P"},
      {"999600", "FAILED", 3, "1000 kB", "F:3"},
      {"999", "PROCESSING_STATUS_UNSPECIFIED", 2, "999 B", "?:2"},
      {"-5", "COMPLETED", 0, "0 B", "0"},
      {"1234567", "PROCESSING", 0, "1.2 MB", "R"},
  };
  nlohmann::json seed = nlohmann::json::array();
  for (size_t i = 0; i < rows.size(); ++i) {
    nlohmann::json m = {
        {"memory_id", "ERERERERERERERERERER" + std::string(1, static_cast<char>('A' + i)) + "A=="},
        {"space_id", "IiIiIiIiIiIiIiIiIiIiIg=="},
        {"content_type", "text/plain"},
        {"processing_status", "COMPLETED"},
        {"page_image_status", rows[i].imageStatus},
        {"page_image_count", rows[i].imageCount},
        {"original_content_length", rows[i].length},
        {"created_at", stamp}};
    seed.push_back({{"memory", m}, {"content", "x"}});
  }
  TempDir home, data;
  WriteFile(data / "memories.json", seed.dump());
  StandIn server({.extraArgs = {"--memories", data / "memories.json"}});
  ASSERT_TRUE(server.ok()) << server.error();
  auto r = RunProcess({BuiltProgram("velmora"), "memory", "list", "--space-id", kSpace, "--server",
                       server.url("http"), "--api-key", "k"},
                      {.env = {{"VELMORA_HOME_DIR", home.path()},
                               {"TZ", "UTC"},
                               {"VELMORA_SERVER_URL", std::nullopt},
                               {"VELMORA_API_KEY", std::nullopt},
                               {"VELMORA_PROFILE", std::nullopt}}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = base_lines(r.out);
  // The heading and the dashes take the first two lines, so row i is line i + 2. The exact count
  // also shows that no next-page hint follows when the whole list fits.
  ASSERT_EQ(lines.size(), rows.size() + 2) << r.out;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].length);
    const std::string& line = lines[i + 2];
    // 37 skips the 36-character id and the space after it. With short cells the columns fall back
    // to their smallest widths, such as 12 for the type, the length of its heading.
    EXPECT_EQ(line.substr(37), fmt::format("{:<12} {:>10} {:<12} {:<12} {:>3} --", "text/plain",
                                           rows[i].size, shown, "COMPLETED", rows[i].img));
  }
}

// The output is written record by record as it is rendered; its bytes are
// those of the whole page rendered at once: the table's widths come from
// every row (the widest cells are in the last row), and the JSON document is
// the record rendering of the page, over many blocks too.
TEST(MemoryListOutput, RecordByRecordIsTheWholePage) {
  const std::string space = "44444444-4444-4444-4444-444444444444";
  const std::string spaceB64 = "RERERERERERERERERERERA==";
  // The first three records make up the page of three used below; the fourth lies just past it, so
  // a next page exists. The space id is left out here and filled in for every record later.
  nlohmann::json seed = nlohmann::json::parse(R"([
   {"memory": {"memory_id": "MzMzMzMzMzMzMzMzMzMzAQ==", "content_type": "text/plain",
     "processing_status": "COMPLETED", "page_image_status": "COMPLETED", "page_image_count": 3,
     "original_content_length": "20480", "metadata": {"filename": "a.txt"},
     "created_at": "2020-05-06T07:08:09Z"}},
   {"memory": {"memory_id": "MzMzMzMzMzMzMzMzMzMzAg==", "content_type": "image/png",
     "processing_status": "FAILED", "page_image_status": "FAILED",
     "original_content_length": "7", "metadata": {"filename": "b\u202e.png", "n": 3},
     "created_at": "2021-01-01T00:00:00.250Z"}},
   {"memory": {"memory_id": "MzMzMzMzMzMzMzMzMzMzAw==",
     "content_type": "application/x-a-rather-long-type\tname", "processing_status": "PENDING",
     "page_image_status": "PROCESSING", "page_image_count": 12,
     "created_at": "2019-12-31T23:59:59Z"}},
   {"memory": {"memory_id": "MzMzMzMzMzMzMzMzMzMzBA==", "content_type": "text/markdown",
     "processing_status": "COMPLETED"}}])");
  // Then 3,000 more, for a document of several megabytes.
  for (int i = 0; i < 3000; ++i) {
    // The number is written as 32 hex digits and each pair becomes one byte, giving a 16-byte id
    // that counts up with i.
    const std::string id = fmt::format("{:032x}", 0x5500000000ull + static_cast<unsigned>(i));
    std::string bytes;
    for (size_t j = 0; j < id.size(); j += 2) {
      bytes.push_back(static_cast<char>(std::stoi(id.substr(j, 2), nullptr, 16)));
    }
    // Every seventh record, starting with i = 0, is a PDF. Seconds repeat after 60 records, so
    // many creation times are equal, and the sorted comparison further down depends on how such
    // ties are ordered.
    nlohmann::json m = {{"memory_id", base::Base64Encode(bytes)},
                        {"content_type", i % 7 ? "text/markdown" : "application/pdf"},
                        {"processing_status", "COMPLETED"},
                        {"original_content_length", std::to_string(i * 37)},
                        {"metadata", {{"filename", fmt::format("notes/{}.md", i)}, {"i", i}}},
                        {"created_at", fmt::format("2022-02-02T02:02:{:02}Z", i % 60)}};
    seed.push_back({{"memory", m}});
  }
  std::vector<v1::Memory> records;
  // The loop takes references so that the space id ends up in the seed written for the server as
  // well. Each message is parsed from that same JSON, which makes records the expected form of
  // what the server will send, in the same order.
  for (auto& entry : seed) {
    entry["memory"]["space_id"] = spaceB64;
    v1::Memory m;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(entry["memory"].dump(), &m).ok());
    records.push_back(std::move(m));
  }
  TempDir home, data;
  WriteFile(data / "memories.json", seed.dump());
  StandIn server({.extraArgs = {"--memories", data / "memories.json"}});
  ASSERT_TRUE(server.ok()) << server.error();
  // Checks the exit status and an empty stderr for every run and hands back stdout. It uses EXPECT
  // because GoogleTest's ASSERT macros return from the function without a value and so cannot
  // stand in a lambda that returns a string.
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {
        BuiltProgram("velmora"), "memory",    "list", "--space-id", space, "--server",
        server.url("http"),      "--api-key", "k"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv, {.env = {{"VELMORA_HOME_DIR", home.path()},
                                       {"TZ", "UTC"},
                                       {"VELMORA_SERVER_URL", std::nullopt},
                                       {"VELMORA_API_KEY", std::nullopt},
                                       {"VELMORA_PROFILE", std::nullopt}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  };
  // The text opens with a newline because the output before it has already ended its last line;
  // together they make the blank line. flags must bring its own leading space.
  auto hint = [&](const std::string& token, const std::string& flags) {
    return "\nNext page token: " + token +
           "\n\nTo fetch the next page, run:\n  velmora memory list --space-id " + space +
           " --next-token \"" + token + "\"" + flags + "\n";
  };
  // The whole page as one document, as it was rendered before.
  auto whole = [&](size_t from, size_t count) {
    // Only memories are filled in. The comparison therefore also shows that the next-page token is
    // printed after the document and is no part of it.
    v1::ListMemoriesResponse page;
    for (size_t i = from; i < from + count; ++i) *page.add_memories() = records[i];
    return *api::formatProtoMessageAsJSON(page) + "\n";
  };

  // The tab in the type and the U+202E direction mark in the file name come out as visible
  // escapes. The type column is 38 wide to fit the third row's escaped text, and R:12 widens IMG
  // to 4, giving 126 dashes.
  EXPECT_EQ(run({"--max-results", "3"}),
            "MEMORY ID                            CONTENT TYPE                                 "
            "SIZE CREATED      STATUS        IMG FILENAME\n" +
                std::string(126, '-') +
                "\n"
                "33333333-3333-3333-3333-333333333301 text/plain                                "
                "  20 kB May  6  2020 COMPLETED       3 a.txt\n"
                "33333333-3333-3333-3333-333333333302 image/png                                 "
                "    7 B Jan  1  2021 FAILED          F b\\u202e.png\n"
                "33333333-3333-3333-3333-333333333303 application/x-a-rather-long-type\\tname   "
                "      -- Dec 31  2019 PENDING      R:12 --\n" +
                hint("3", " --max-results 3"));
  // Compact rows cut the type to 20 characters, drop the fraction of a second from 00:00:00.250,
  // and show a placeholder where the creator is missing.
  EXPECT_EQ(run({"--max-results", "3", "-f", "compact"}),
            "33333333-3333-3333-3333-333333333301\ttext/plain\t2020-05-06T07:08:09Z\t"
            "<invalid-...\tCOMPLETED\t3\t1\n"
            "33333333-3333-3333-3333-333333333302\timage/png\t2021-01-01T00:00:00Z\t"
            "<invalid-...\tFAILED\tF\t2\n"
            "33333333-3333-3333-3333-333333333303\tapplication/x-a-r...\t2019-12-31T23:59:59Z\t"
            "<invalid-...\tPENDING\tR:12\t0\n" +
                hint("3", " --max-results 3 --format compact"));
  EXPECT_EQ(run({"--max-results", "3", "-f", "json"}),
            whole(0, 3) + hint("3", " --max-results 3 --format json"));
  // Token 2 skips two records, and without a limit the page runs to the end, so no hint follows.
  EXPECT_EQ(run({"-f", "json", "--next-token", "2"}), whole(2, records.size() - 2));
  // Client-side filters and ordering move records within the page.
  std::vector<v1::Memory> pdfs;
  // The four handwritten records can be skipped, as none of them is a PDF.
  for (size_t i = 4; i < records.size(); ++i) {
    if (records[i].content_type() == "application/pdf") pdfs.push_back(records[i]);
  }
  // The operands are swapped to sort newest first, and the sort is stable so that equal times keep
  // their page order. Records 119, 539 and 959 are all PDFs from second 59 and must appear in that
  // order at the front.
  std::stable_sort(pdfs.begin(), pdfs.end(), [](const v1::Memory& a, const v1::Memory& b) {
    return b.created_at().seconds() < a.created_at().seconds();
  });
  v1::ListMemoriesResponse shown;
  for (const auto& m : pdfs) *shown.add_memories() = m;
  EXPECT_EQ(run({"-f", "json", "--type", "application/pdf", "--sort-by", "created_at",
                 "--sort-order", "desc"}),
            *api::formatProtoMessageAsJSON(shown) +
                "\n\nNote: label, type, and created-by filters are applied client-side. For "
                "large result sets, consider using API-level filters.\n");
}

// A page read record by record is the reply the plain call decodes: the same
// fields and the key the call sent redacted from the server's text, each
// record decoded into a message of the caller's that holds it alone; a
// failed call fails in the same words.
TEST(MemoryListPage, RecordByRecordAsThePlainCallDecodesIt) {
  const std::string key = "sk-page-key-0123456789";
  const std::string record = R"({"memory_id": "MzMzMzMzMzMzMzMzMzMzAQ==",
      "space_id": "RERERERERERERERERERERA==", "content_type": "text/plain",
      "metadata": {"filename": "a.txt", "note": "echo )" +
                             key + R"("},
      "created_at": "2020-05-06T07:08:09Z"})";
  // One with the key only as the server quoted it, one without it.
  const std::string quotedRecord = R"({"memory_id": "MzMzMzMzMzMzMzMzMzMzAg==",
      "metadata": {"quoted": "x sk-page-key-\\u0030123456789"}})";
  // Carries no key and has fewer fields than the first record, which the check on a reused message
  // below relies on.
  const std::string plainRecord = R"({"memory_id": "MzMzMzMzMzMzMzMzMzMzAw==",
      "metadata": {"filename": "b.txt"}})";
  // One scripted reply with three records and a token, and one scripted error whose message echoes
  // the key.
  const struct {
    std::string scenario;
    bool ok;
  } cases[] = {
      {R"({"methods": {"velmora.v1.MemoryService/ListMemories": {"reply": {"memories": [)" +
           record + "," + quotedRecord + "," + plainRecord + R"(], "next_token": "2"}}}})",
       true},
      {R"({"methods": {"velmora.v1.MemoryService/ListMemories": {"code": 3,
           "message": "bad key )" +
           key + R"("}}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    StandIn server({.scenario = c.scenario});
    ASSERT_TRUE(server.ok()) << server.error();
    const net::RPCClient rpc = net::NewGRPCClient(
        net::BuildH2CClient(server.hostPort(), std::chrono::seconds(60)), server.url("http"));
    // The key travels in the call's context. Both calls get the same context, so both know which
    // text to redact.
    const net::Context ctx = net::WithAPIKeyHeader(net::Context(), key);
    const net::CallSpec& spec = api::memoryServiceListMemoriesSpec.Get();
    v1::ListMemoriesRequest req;
    // The request field holds the sixteen raw bytes of an id, not its 36-character text.
    req.set_space_id(std::string(16, 'D'));

    v1::ListMemoriesResponse plain;
    const Status plainSt = rpc.CallUnary(ctx, spec, req, &plain);
    // The default instance tells the call which reply type to expect, and the field number names
    // the repeated field whose entries are kept apart for decoding one at a time.
    auto records =
        rpc.CallUnaryRecords(ctx, spec, req, v1::ListMemoriesResponse::default_instance(),
                             v1::ListMemoriesResponse::kMemoriesFieldNumber);
    ASSERT_EQ(plainSt.has_value(), c.ok);
    ASSERT_EQ(records.has_value(), c.ok);
    // Status code 3 is InvalidArgument in gRPC. The loop moves on here because a failed call has
    // no page or records to look at.
    if (!c.ok) {
      EXPECT_EQ(records.error().message(), plainSt.error().message());
      EXPECT_EQ(net::CodeOf(records.error()), net::CodeInvalidArgument);
      EXPECT_EQ(records.error().message().find(key), std::string::npos);
      continue;
    }
    // Record by record: the page's own fields, then each record in turn,
    // every one decoded into its own message and all kept.
    v1::ListMemoriesResponse rebuilt;
    // The page arrives with next_token set and no memories. Adding the decoded records in index
    // order must then rebuild exactly what the plain call returned, which the comparison below
    // checks field by field.
    rebuilt.CopyFrom(records->Page());
    EXPECT_EQ(rebuilt.memories_size(), 0);
    ASSERT_EQ(records->Size(), 3);
    for (int i = 0; i < records->Size(); ++i) {
      ASSERT_TRUE(records->DecodeRecord(i, rebuilt.add_memories()).has_value());
    }
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(rebuilt, plain));
    EXPECT_EQ(rebuilt.next_token(), "2");
    EXPECT_EQ(rebuilt.memories(0).metadata().fields().at("note").string_value(), "echo [REDACTED]");
    EXPECT_EQ(rebuilt.memories(1).metadata().fields().at("quoted").string_value(), "x [REDACTED]");
    // A message reused for another record holds that record alone: nothing
    // of the first stays behind in it.
    v1::Memory reused;
    // The first record has a space id, a content type and a creation time that the third lacks.
    // Decoding that merged into the message instead of replacing its contents would leave them
    // behind and fail the comparison.
    ASSERT_TRUE(records->DecodeRecord(0, &reused).has_value());
    ASSERT_TRUE(records->DecodeRecord(2, &reused).has_value());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(reused, plain.memories(2)));
    // A message of another type is refused, left as it was.
    v1::ListMemoriesResponse other;
    other.set_next_token("x");
    EXPECT_FALSE(records->DecodeRecord(0, &other).has_value());
    EXPECT_EQ(other.next_token(), "x");
  }
}

// The high-water mark of pid's resident memory in KiB (its VmHWM), or 0
// once it has ended.
long residentPeakKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    // The line reads like "VmHWM:    5120 kB". stol skips the blanks after the six-character label
    // and stops at the unit. An ended process has no such line, or no file at all, and both cases
    // fall through to 0.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The peak resident memory, in KiB, of argv (with env on top of the test's
// environment, the program's own variables left out) run to its end: its
// high-water mark read every millisecond while it runs, and whenever its
// output has filled the small pipe it writes into, so that it stands
// blocked while it is read. Nothing when it failed, or ran past the child
// limit.
std::optional<long> peakKiB(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& env) {
  // Names that env sets are left out of the inherited list, so the child never sees two values for
  // one variable, TZ for example.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    if (!var.starts_with("VELMORA_") && !env.contains(var.substr(0, var.find('=')))) {
      vars.push_back(var);
    }
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  // These arrays only point into argv and vars, so neither may change until the spawn is done.
  // Both end with a null pointer, as posix_spawn requires.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps the original descriptors out of the child, which holds only the copy made
  // on descriptor 1. With the parent's write end closed after the spawn, the child's exit leaves
  // no writer and the read loop sees end of file.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  fcntl(out[0], F_SETPIPE_SZ, 4096);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  const auto until = std::chrono::steady_clock::now() + kChildLimit;
  long peak = 0;
  bool late = false;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{.fd = out[0], .events = POLLIN, .revents = 0};
    // The one-millisecond timeout sets the sampling rate while the child is silent; output wakes
    // the loop sooner.
    const int ready = ::poll(&p, 1, 1);
    if (ready < 0 && errno != EINTR) break;
    // Memory is sampled before the pipe is drained, because reading could let a blocked child
    // finish and vanish. Taking the maximum keeps the earlier peak when an ended child reports 0.
    peak = std::max(peak, residentPeakKiB(pid));
    // A timeout or an interrupted poll has nothing to read; the sample has been taken and the loop
    // goes round again.
    if (ready <= 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  ::close(out[0]);
  // A child that is out of time is killed before it is reaped, so a hung one is not waited for
  // while it still runs. Every child that was spawned is reaped, on this path too.
  if (late) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "memory list ran past the limit";
  }
  const int status = ReapChild(pid, "memory list");
  if (late || status != 0) return std::nullopt;
  return peak;
}

// Every format reads a long page record by record: over a page of one
// record, its peak grows by little more than the page's bytes (they come
// once as the reply and once kept to decode from), never by the page
// decoded whole, which takes five to six times them.
TEST(MemoryListMemory, EveryFormatReadsALongPageRecordByRecord) {
  const std::string space = "66666666-6666-6666-6666-666666666666";
  // The comparison space holds a single record. Its run measures what the program needs regardless
  // of page length.
  const std::string small = "77777777-7777-7777-7777-777777777777";
  const std::string spaceB64 = "ZmZmZmZmZmZmZmZmZmZmZg==";
  const std::string smallB64 = "d3d3d3d3d3d3d3d3d3d3dw==";
  constexpr int kRecords = 30000;
  nlohmann::json seed = nlohmann::json::array();
  v1::ListMemoriesResponse page;
  // The bound is inclusive: records 0 to 29,999 go to the large space and the last one to the
  // small space.
  for (int i = 0; i <= kRecords; ++i) {
    const std::string id = fmt::format("{:032x}", 0x6600000000ull + static_cast<unsigned>(i));
    std::string bytes;
    for (size_t j = 0; j < id.size(); j += 2) {
      bytes.push_back(static_cast<char>(std::stoi(id.substr(j, 2), nullptr, 16)));
    }
    nlohmann::json m = {
        {"memory_id", base::Base64Encode(bytes)},
        {"space_id", i < kRecords ? spaceB64 : smallB64},
        {"original_content_length", std::to_string(1000 + i * 7919)},
        {"original_content_sha256", base::Base64Encode(std::string(32, static_cast<char>(i)))},
        {"content_type", "text/markdown"},
        {"metadata",
         {{"filename", fmt::format("notes/meeting-{}.md", i % 1000)}, {"pages", i % 40}}},
        {"chunking_config", {{"recursive", {{"chunk_size", 512}, {"chunk_overlap", 64}}}}},
        {"processing_status", 1 + i % 3},
        {"page_image_count", i % 10},
        {"created_at", fmt::format("2023-11-{:02}T10:00:00Z", 1 + i % 28)},
        {"updated_at", fmt::format("2023-12-{:02}T10:00:00.250Z", 1 + i % 28)},
        {"created_by_id", base::Base64Encode(bytes)},
        {"updated_by_id", base::Base64Encode(bytes)}};
    // Only records of the large space enter page, since its serialized size is the yardstick for
    // the limit below.
    if (i < kRecords) {
      ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(m.dump(), page.add_memories()).ok());
    }
    seed.push_back({{"memory", std::move(m)}});
  }
  const long pageKiB = static_cast<long>(page.ByteSizeLong() / 1024);
  TempDir home, data;
  WriteFile(data / "memories.json", seed.dump());
  StandIn server({.extraArgs = {"--memories", data / "memories.json"}});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::map<std::string, std::string> env = {{"VELMORA_HOME_DIR", home.path()}, {"TZ", "UTC"}};
  // The last entry covers sorting and filtering as well: pages is i % 40, so the label keeps 750
  // of the 30,000 records, yet the whole page still has to be read.
  for (const std::vector<std::string>& format :
       {std::vector<std::string>{"-f", "table"},
        {"-f", "compact"},
        {"-f", "json"},
        {"-q"},
        {"-f", "table", "--sort-by", "created_at", "--label", "pages=3"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(format, " ")));
    // Both runs differ only in the space asked for, so subtracting the peaks cancels the program's
    // fixed cost.
    auto run = [&](const std::string& id) {
      std::vector<std::string> argv = {
          BuiltProgram("velmora"), "memory",    "list", "--space-id", id, "--server",
          server.url("http"),      "--api-key", "k"};
      argv.insert(argv.end(), format.begin(), format.end());
      return peakKiB(argv, env);
    };
    const auto one = run(small);
    const auto all = run(space);
    ASSERT_TRUE(one && all);
    // Three times the page lies between the two behaviours. A page of 5,000 KiB would allow 15,000
    // KiB of growth, while decoding it whole would take at least 25,000.
    EXPECT_LE(*all - *one, 3 * pageKiB) << "peak " << *all << " KiB, " << *one
                                        << " KiB for one record, the page " << pageKiB << " KiB";
  }
}

TEST_F(MemoryList, BadInputIsRefused) {
  // usage says that the usage text comes before the error, so only the start and end of stderr are
  // compared. An empty error means that just the fixed beginning of the message is checked.
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool usage;
  };
  // Sort order and format are matched in exact case, so DESC and JSON are refused, although
  // --sort-by and --status accept other spellings of case. An empty space id gets a different
  // message from a missing flag.
  const std::vector<Case> cases = {
      {{}, "Error: required flag(s) \"space-id\" not set\n", true},
      {{"--space-id", ""}, "Error: space-id is required\n", true},
      {{"--space-id", kSpace, "--sort-order", "DESC"},
       "Error: sort-order must be 'asc' or 'desc'\n",
       true},
      {{"--space-id", kSpace, "--sort-by", "size"},
       "Error: invalid sort-by value \"size\" (valid values: content_type, created_at, "
       "processing_status, updated_at)\n",
       true},
      {{"--space-id", kSpace, "--format", "JSON"},
       "Error: format must be 'json', 'table', or 'compact'\n",
       true},
      {{"--space-id", kSpace, "--include-history", "--no-history"},
       "Error: cannot use --include-history and --no-history together\n",
       true},
      {{"--space-id", "nope"}, "", false},
      {{"--space-id", kSpace, "--status", "DONE"}, "Error: invalid status value: DONE\n", false},
      {{"--space-id", kSpace, "--filter", "  "}, "Error: filter cannot be empty\n", false},
      {{"--space-id", kSpace, "--max-results", "0"},
       "Error: max-results must be a positive integer\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args.back());
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The empty error is tested first; otherwise that case would be compared with an empty stderr
    // and fail.
    if (c.error.empty()) {
      EXPECT_TRUE(r.err.starts_with("Error: invalid space ID: ")) << r.err;
    } else if (c.usage) {
      EXPECT_TRUE(r.err.starts_with("Usage:")) << r.err;
      EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.error);
    }
  }
  // All cases share one server, so a single check after the loop shows that none of them reached
  // it.
  EXPECT_TRUE(server_->Records().empty());

  // A label without "=" is noticed only once the page is back.
  auto label = Run({"--space-id", kSpace, "--label", "team"});
  // The exit status is 1 as in the cases above, but the one recorded call shows that the request
  // had already gone out.
  EXPECT_EQ(label.status, 1);
  EXPECT_EQ(label.err, "Error: invalid label format: team (should be key=value)\n");
  EXPECT_EQ(server_->Records().size(), 1u);
}

}  // namespace
}  // namespace velmora::testing
