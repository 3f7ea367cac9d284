// `velmora memory retrieve` against the stand-in: results found in stored
// memories, the request the flags make, events printed while the stream is
// still open, the JSON and table forms, interrupts during a stalled stream,
// and bad input refused before any call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "standin/launch.h"
#include "support/run.h"

extern char** environ;

namespace velmora::testing {
namespace {

using standin::StandIn;

// Commands take the id in this form, while the requests carry its sixteen bytes in base64: this
// one appears below as IiIiIiIiIiIiIiIiIiIiIg== and kSpace2 as MzMzMzMzMzMzMzMzMzMzMw==. A changed
// id has to be changed in both forms.
const char* kSpace = "22222222-2222-2222-2222-222222222222";
const char* kSpace2 = "33333333-3333-3333-3333-333333333333";

// Two memories of kSpace; only the first mentions revenue.
const char* kMemories = R"([
 {"memory": {"memory_id": "ERERERERERERERERERERAQ==", "space_id": "IiIiIiIiIiIiIiIiIiIiIg==",
   "content_type": "text/plain", "processing_status": "COMPLETED"},
  "content": "The quarterly revenue grew by ten percent."},
 {"memory": {"memory_id": "ERERERERERERERERERERAg==", "space_id": "IiIiIiIiIiIiIiIiIiIiIg==",
   "content_type": "text/plain", "processing_status": "COMPLETED"},
  "content": "Deployment steps for the cluster."}])";

// A value sets the variable and nullopt removes it. Removing the profile, server, key and proxy
// settings keeps the caller's shell from steering the command elsewhere, and the temporary home
// keeps its own configuration out.
std::map<std::string, std::optional<std::string>> Env(const TempDir& home) {
  std::map<std::string, std::optional<std::string>> env;
  env["VELMORA_HOME_DIR"] = home.path();
  for (const char* v :
       {"VELMORA_PROFILE", "VELMORA_SERVER_URL", "VELMORA_API_KEY",
        "VELMORA_CLI_SKIP_CONNECT_PROBE", "http_proxy", "https_proxy", "grpc_proxy"})
    env[v] = std::nullopt;
  return env;
}

// The server and key flags come after the test's arguments, so args must not end in a flag that
// still waits for its value: it would take "--server" as that value.
std::vector<std::string> Retrieve(const StandIn& server, std::vector<std::string> args) {
  std::vector<std::string> argv = {BuiltProgram("velmora"), "memory", "retrieve"};
  argv.insert(argv.end(), args.begin(), args.end());
  for (std::string a : std::vector<std::string>{"--server", server.url("http"), "--api-key", "k"})
    argv.push_back(a);
  return argv;
}

// Elapsed times vary from run to run.
std::string Timeless(const std::string& s) {
  // The order of the units matters. ms stands before m, so "12.5ms" becomes "T"; with m first it
  // would become "Ts".
  static const std::regex kTime(R"(\d+(\.\d+)?(ms|s|µs|ns|m))");
  return std::regex_replace(s, kTime, "T");
}

// A running velmora whose standard output the test reads while it runs.
class Live {
 public:
  // Starts the child with standard output on a pipe and standard error in a file. The inherited
  // environment goes into a map first, so an entry of extra replaces or removes the inherited one
  // and no name occurs twice.
  Live(const std::vector<std::string>& argv,
       const std::map<std::string, std::optional<std::string>>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      // Splits at the first '=', since a value may hold more of them.
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) {
      if (v) {
        env[k] = *v;
      } else {
        env.erase(k);
      }
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // These arrays only point into envStrings and copy. Both must be complete before data() is
    // taken, because growth could move the strings, and must live until posix_spawn returns. argv
    // is copied because the call wants writable char pointers.
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // A file needs no reader, so the child can't block on a full error pipe while the test reads
    // only standard output.
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its write end, or the pipe would never report its end and Wait would
    // loop on after the child had exited.
    close(out[1]);
    fd_ = out[0];
  }
  // Wait sets pid_ to -1, so the kill happens only when a test leaves without calling it. The
  // child is then also reaped, so no zombie remains.
  ~Live() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads standard output until it holds needle (or 20 seconds pass).
  const std::string& ReadUntil(const std::string& needle) {
    // Reads in slices of at most 200 ms so that the deadline is checked often. The result is
    // everything read so far, by reference to the buffer that later reads extend, so compare it
    // before calling Wait. After a timeout or the end of output the needle may be missing.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
      if (!readSome(200)) break;
    }
    return out_;
  }

  // Only valid before Wait: afterwards pid_ is -1, which kill takes as every process the caller
  // may signal.
  void Signal(int sig) { kill(pid_, sig); }

  // Drains the pipe to its end before reaping, because a child blocked on a full pipe would never
  // exit. A quiet spell only starts another poll, so this waits as long as the child keeps its
  // output open.
  ProcessResult Wait() {
    while (readSome(20000)) {
    }
    ProcessResult r;
    // Clearing pid_ in the same step keeps the destructor from killing an id that has been reaped
    // and may belong to another process by then.
    r.status = ReapChild(std::exchange(pid_, -1), "velmora memory retrieve");
    r.out = out_;
    r.err = ReadFile(dir_ / "err");
    return r;
  }

 private:
  // False at the end of the output.
  bool readSome(int timeoutMs) {
    // A timeout or a failed poll also gives true, meaning "not ended", with nothing added to out_.
    // The end of the pipe and a read error both give false.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return true;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

// Wraps one rule in a scenario for the retrieval method alone. The rule is pasted in as it stands,
// so it must be valid JSON: {"replies": []} makes a stream without events.
std::string Events(const std::string& rule) {
  return R"({"methods": {"velmora.v1.MemoryService/RetrieveMemory": )" + rule + "}}";
}

// A result set with one abstract, a status notice and one chunk on pages 3-5.
const char* kCannedEvents = R"([
  {"result_set_boundary": {"result_set_id": "q6urq6urq6urq6urq6urqw==", "stage_name": "rerank",
                           "expected_items": 1}},
  {"abstract_reply": {"text": "Revenue grew by ten percent.", "relevance_score": 0.875}},
  {"status": {"code": 2001, "message": "partial results", "details": {"shard": "2"}}},
  {"memory_definition": {"memory_id": "ERERERERERERERERERERAQ==", "content_type": "text/plain"}},
  {"retrieved_item": {"chunk": {"result_set_id": "q6urq6urq6urq6urq6urqw==",
     "relevance_score": 0.5,
     "chunk": {"chunk_id": "VVVVVVVVVVVVVVVVVVVVVQ==", "chunk_text": "Revenue <grew>",
               "metadata": {"source_page_start_index": 3, "source_page_end_index": 5}}}}},
  {"result_set_boundary": {"result_set_id": "q6urq6urq6urq6urq6urqw==", "kind": "END"}}])";

class MemoryRetrieve : public ::testing::Test {
 protected:
  // Waits for the command to end and returns its output whole; tests that must act during the
  // stream use Live.
  ProcessResult Run(const StandIn& server, std::vector<std::string> args) {
    return RunProcess(Retrieve(server, std::move(args)), {.env = Env(home_)});
  }
  TempDir home_;
};

TEST_F(MemoryRetrieve, FindsTheStoredChunksThatMentionTheQuery) {
  TempDir data;
  WriteFile(data / "memories.json", kMemories);
  StandIn seeded({.extraArgs = {"--memories", data / "memories.json"}});
  ASSERT_TRUE(seeded.ok()) << seeded.error();
  auto r = Run(seeded, {"quarterly revenue", "--space-id", kSpace});
  EXPECT_EQ(r.status, 0) << r.err;
  // The chunk id isn't fixed by the seed data, so any 36 characters of hex digits and dashes are
  // accepted and replaced by a fixed word before the comparison.
  static const std::regex kChunkID(R"(Chunk ID: [0-9a-f-]{36}\])");
  EXPECT_EQ(std::regex_replace(Timeless(r.out), kChunkID, "Chunk ID: ID]"),
            "Searching memories...\n"
            "\n"
            "Memory 11111111-1111-1111-1111-111111111101 loaded\n"
            "┌─ [src: memory[0] | stage: text-match | relevance: 1.00]\n"
            "│\n"
            "│  The quarterly revenue grew by ten percent.\n"
            "│\n"
            "└─ [Chunk ID: ID]\n"
            "\n"
            "Search completed. Found 1 chunks and 0 abstracts in T.\n");

  // Only the query and the space travel by default.
  auto calls = seeded.Records();
  // One record in total also shows that the command makes no other recorded call before the
  // retrieval.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["metadata"]["x-api-key"][0], "k");
  EXPECT_EQ(calls[0]["request"],
            nlohmann::json::parse(R"({"message": "quarterly revenue", "requested_size": 10,
                                      "space_ids": [{"space_id": "IiIiIiIiIiIiIiIiIiIiIg=="}]})"));

  // Finding nothing is a success. The table form then prints this one line, with no header.
  auto none = Run(seeded, {"nothing matches", "--space-id", kSpace, "--format", "table"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No results found.\n");
}

TEST_F(MemoryRetrieve, FlagsBecomeTheRequest) {
  StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir data;
  WriteFile(data / "a.sql", "  team = 'a'\n");
  WriteFile(data / "ctx.png", "PNGDATA");
  WriteFile(data / "pp.json", R"({"max_results": 3, "sys_prompt": "be brief"})");
  // The arguments are untidy on purpose. The query keeps its outer spaces, while the filters, from
  // a file or inline, lose theirs. Filters pair with spaces by position, a comma splits the
  // context text in two, and " Relaxed-Order " is accepted despite its case and spaces. Texts come
  // before the file in the context although the file flag is given first. Neither --no-abstract
  // nor an output budget of 0 leaves a field in the expected request.
  auto r = Run(server, {"  revenue ",
                        "--space-id",
                        std::string(kSpace) + "," + kSpace2,
                        "--filter",
                        "@" + data / "a.sql",
                        "--filter",
                        " team = 'b' ",
                        "--context-file",
                        data / "ctx.png",
                        "--context-text",
                        "one,two",
                        "--max-results",
                        "3",
                        "--fetch-content",
                        "--no-abstract",
                        "--hnsw-iterative-scan",
                        " Relaxed-Order ",
                        "--hnsw-scan-mem-multiplier",
                        "1000",
                        "--output-budget",
                        "0",
                        "--compute-budget",
                        "64",
                        "--post-processor-args",
                        "@" + data / "pp.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto calls = server.Records();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["request"], nlohmann::json::parse(R"({
    "message": "  revenue ",
    "context": [{"text": "one"}, {"text": "two"},
                {"binary": {"content_type": "image/png", "data": "UE5HREFUQQ=="}}],
    "space_ids": [{"space_id": "IiIiIiIiIiIiIiIiIiIiIg==", "filter": "team = 'a'"},
                  {"space_id": "MzMzMzMzMzMzMzMzMzMzMw==", "filter": "team = 'b'"}],
    "requested_size": 3,
    "hnsw": {"iterative_scan": "ITERATIVE_SCAN_RELAXED_ORDER", "scan_mem_multiplier": 1000},
    "compute_budget": {"tokens": 64},
    "fetch_memory_content": true,
    "post_processor": {"name": "com.velmora.retrieval.postprocess.ChatPostProcessorFactory",
                       "config": {"max_results": 3, "sys_prompt": "be brief"}}})"));

  // A named post-processor alone carries no configuration; an empty object
  // is an empty configuration.
  auto named = Run(server, {"q", "--space-id", kSpace, "--post-processor", "com.example.P",
                            "--hnsw-ef-search", "1000", "--hnsw-max-scan-tuples", "2147483647"});
  EXPECT_EQ(named.status, 0) << named.err;
  auto empty = Run(server, {"q", "--space-id", kSpace, "--post-processor-args", "{}"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  calls = server.Records();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1]["request"]["post_processor"],
            nlohmann::json::parse(R"({"name": "com.example.P"})"));
  // Both values are the largest allowed. The refusal test covers the other side with 2147483648
  // for the tuples and 0 for ef_search.
  EXPECT_EQ(calls[1]["request"]["hnsw"],
            nlohmann::json::parse(R"({"ef_search": 1000, "max_scan_tuples": 2147483647})"));
  EXPECT_EQ(calls[2]["request"]["post_processor"]["config"], nlohmann::json::object());
}

TEST_F(MemoryRetrieve, BadInputIsRefusedBeforeAnyCall) {
  StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir data;
  struct Case {
    std::vector<std::string> args;
    // Empty when the full text isn't pinned here; such a case must only start with "Error: ".
    std::string error;
    bool usage;  // the usage text comes before the error
  };
  // Numeric cases sit just outside their range, such as 0, 1000.5 and 2147483648. The two --debug
  // cases differ only in how the format is written: "-fjson" gets the message about the format,
  // while "--format json" makes the flag unknown.
  std::vector<Case> cases = {
      {{"q"}, "Error: required flag(s) \"space-id\" not set\n", true},
      {{"q", "--space-id", ""},
       "Error: at least one space ID is required (use --space-id)\n",
       false},
      {{" \t ", "--space-id", kSpace}, "Error: query cannot be empty\n", false},
      {{"q", "r", "--space-id", kSpace}, "Error: accepts 1 arg(s), received 2\n", true},
      {{"q", "--space-id", kSpace, "--format", "TABLE"},
       "Error: format must be 'stream', 'json', or 'table'\n",
       false},
      {{"q", "--space-id", kSpace, "-fjson", "--debug"},
       "Error: --debug flag is only valid with --format=stream (current format: json)\n",
       true},
      {{"q", "--space-id", kSpace, "--format", "json", "--debug"},
       "Error: unknown flag: --debug\n",
       true},
      {{"q", "--space-id", kSpace, "--post-processor-interactive", "--post-processor", "x"},
       "Error: --post-processor-interactive cannot be used with --post-processor\n",
       false},
      {{"q", "--space-id", kSpace, "--hnsw-ef-search", "0"},
       "Error: invalid --hnsw-ef-search value 0: must be between 1 and 1000\n",
       false},
      {{"q", "--space-id", kSpace, "--hnsw-max-scan-tuples", "2147483648"},
       "Error: invalid --hnsw-max-scan-tuples value 2147483648: must be between 1 and "
       "2147483647\n",
       false},
      {{"q", "--space-id", kSpace, "--hnsw-scan-mem-multiplier", "1000.5"},
       "Error: invalid --hnsw-scan-mem-multiplier value 1000.5: must be between 1 and 1000\n",
       false},
      {{"q", "--space-id", kSpace, "--hnsw-scan-mem-multiplier", "NaN"},
       "Error: invalid --hnsw-scan-mem-multiplier value NaN: must be a finite number\n",
       false},
      {{"q", "--space-id", kSpace, "--hnsw-iterative-scan", "Fast"},
       "Error: invalid --hnsw-iterative-scan value \"Fast\": must be one of off, relaxed-order, "
       "strict-order\n",
       false},
      {{"q", "--space-id", std::string(kSpace) + "," + kSpace2 + "," + kSpace, "--filter", "a,b"},
       "Error: number of filters (2) must be 0, 1, or match number of spaces (3)\n",
       false},
      {{"q", "--space-id", kSpace, "--filter", "@  "},
       "Error: filter file path cannot be empty (received '@  ')\n",
       false},
      {{"q", "--space-id", "not-a-uuid"}, "", false},
      {{"q", "--space-id", kSpace, "--post-processor-args", "[1]"},
       "Error: error parsing post-processor args: error parsing post-processor args JSON: "
       "expected a JSON object, got array\n",
       false},
      {{"q", "--space-id", kSpace, "--context-file", data / "missing.bin"}, "", false},
  };
  // A sparse file one byte over the 1 GiB limit.
  const std::string huge = data / "huge.bin";
  WriteFile(huge, "");
  ASSERT_EQ(truncate(huge.c_str(), 1073741825), 0);
  // Added after the list because its message contains the path of the file just made.
  cases.push_back({{"q", "--space-id", kSpace, "--context-file", huge},
                   "Error: error reading context file '" + huge +
                       "': context file size exceeds maximum allowed size of 1073741824 bytes\n",
                   false});
  for (const auto& c : cases) {
    auto r = Run(server, c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.status, 1);
    // Standard output must stay empty, so not even the "Searching memories..." line may appear
    // before the input has been checked.
    EXPECT_EQ(r.out, "");
    if (c.error.empty()) {
      EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    } else if (c.usage) {
      // Usage and message share standard error, so only the two ends are compared and the usage
      // text can change freely.
      EXPECT_TRUE(r.err.starts_with("Usage:")) << r.err;
      EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.error);
    }
  }
  auto ppi = Run(server, {"q", "--space-id", kSpace, "--post-processor-interactive"});
  EXPECT_EQ(ppi.status, 1);
  // Piped, the form cannot be answered: refused without any call.
  EXPECT_NE(ppi.err.find("the interactive form needs a terminal"), std::string::npos) << ppi.err;
  // The table leaves this message open; here its fixed start is checked, up to the reason that
  // follows the id.
  auto badID = Run(server, {"q", "--space-id", "not-a-uuid"});
  EXPECT_TRUE(badID.err.starts_with("Error: invalid space ID 'not-a-uuid': ")) << badID.err;
  EXPECT_TRUE(server.Records().empty());
}

TEST_F(MemoryRetrieve, EventsArePrintedWhileTheStreamIsStillOpen) {
  TempDir data;
  const std::string release = data / "release";
  StandIn server({.scenario = Events(R"({"pause_after": 2, "resume_file": ")" + release +
                                     R"(", "replies": )" + kCannedEvents + "}")});
  ASSERT_TRUE(server.ok()) << server.error();
  Live live(Retrieve(server, {"revenue", "--space-id", kSpace, "--debug"}), Env(home_));
  // Only an abstract's box ends in a bare corner and a newline; a chunk's last line goes on with
  // its id. The needle therefore marks the second event as fully printed.
  const std::string& first = live.ReadUntil("└─\n");
  EXPECT_EQ(first,
            "Searching memories...\n"
            "\n"
            "RESULT SET ababa... BEGIN [rerank] (expecting 1 items)\n"
            "┌─ Abstract (relevance: 0.88)\n"
            "│\n"
            "│  Revenue grew by ten percent.\n"
            "└─\n");
  // The rest is held back until the test lets it go.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  WriteFile(release, "");
  auto r = live.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared, with the part already seen at its start. The score 0.875 prints
  // as 0.88 and pages 3 and 5 as 3-5. The chunk event names no stage: "rerank" comes from the
  // boundary with the same result set id, and memory[0] points to the definition that came just
  // before.
  EXPECT_EQ(Timeless(r.out),
            "Searching memories...\n"
            "\n"
            "RESULT SET ababa... BEGIN [rerank] (expecting 1 items)\n"
            "┌─ Abstract (relevance: 0.88)\n"
            "│\n"
            "│  Revenue grew by ten percent.\n"
            "└─\n"
            "WARNING Vector Search Partial: partial results\n"
            "   shard: 2\n"
            "Memory 11111111-1111-1111-1111-111111111101 loaded\n"
            "┌─ [src: memory[0] | stage: rerank | relevance: 0.50]\n"
            "│\n"
            "│  Revenue <grew>\n"
            "│\n"
            "└─ [Chunk ID: 55555555-5555-5555-5555-555555555555 | Result set: ...babab | Page "
            "indexes: 3-5]\n"
            "RESULT SET ababa... END (took T)\n"
            "\n"
            "Search completed. Found 1 chunks and 1 abstracts in T.\n");
}

TEST_F(MemoryRetrieve, TableAndJSONGatherTheEvents) {
  // The same events without a pause, so the table and JSON forms can be compared with the streamed
  // one.
  StandIn server({.scenario = Events(std::string(R"({"replies": )") + kCannedEvents + "}")});
  ASSERT_TRUE(server.ok()) << server.error();
  auto table = Run(server, {"revenue", "--space-id", kSpace, "-f", "table"});
  EXPECT_EQ(table.status, 0) << table.err;
  // Abstracts and statuses come ahead of the table. The rule's 122 dashes are the columns of 8,
  // 36, 12, 12 and 50 characters plus four single spaces between them. The content column is
  // padded to its full width, so the trailing spaces count.
  EXPECT_EQ(table.out,
            "Abstract (0.88): Revenue grew by ten percent.\n"
            "Status - Vector Search Partial: partial results\n"
            "  shard: 2\n"
            "\n"
            "TYPE     ID                                   RELEVANCE    PAGE IDX     CONTENT"
            "                                           \n" +
                std::string(122, '-') +
                "\n"
                "Chunk    55555555-5555-5555-5555-555555555555 0.50         3-5          "
                "Revenue <grew>                                    \n");

  auto json = Run(server, {"revenue", "--space-id", kSpace, "--format=json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // Unlike the printed forms, JSON keeps ids in base64 and scores unrounded. Angle brackets are
  // escaped, metadata values are nested under their kind, the end page comes before the start page
  // though it was sent after it, and result set boundaries are left out.
  EXPECT_EQ(json.out, R"({
  "abstract": [
    {
      "text": "Revenue grew by ten percent.",
      "relevance_score": 0.875
    }
  ],
  "memories": [
    {
      "memory_id": "ERERERERERERERERERERAQ==",
      "content_type": "text/plain"
    }
  ],
  "retrieved": [
    {
      "Result": {
        "Chunk": {
          "result_set_id": "q6urq6urq6urq6urq6urqw==",
          "chunk": {
            "chunk_id": "VVVVVVVVVVVVVVVVVVVVVQ==",
            "chunk_text": "Revenue \u003cgrew\u003e",
            "metadata": {
              "fields": {
                "source_page_end_index": {
                  "Kind": {
                    "NumberValue": 5
                  }
                },
                "source_page_start_index": {
                  "Kind": {
                    "NumberValue": 3
                  }
                }
              }
            }
          },
          "relevance_score": 0.5
        }
      }
    }
  ],
  "statuses": [
    {
      "code": 2001,
      "message": "partial results",
      "details": {
        "shard": "2"
      }
    }
  ]
}
)");

  StandIn empty({.scenario = Events(R"({"replies": []})")});
  ASSERT_TRUE(empty.ok()) << empty.error();
  auto none = Run(empty, {"revenue", "--space-id", kSpace, "--format", "json"});
  // A list that received nothing is null, not an empty array, and all four keys are still present.
  EXPECT_EQ(none.out,
            "{\n  \"abstract\": null,\n  \"memories\": null,\n  \"retrieved\": null,\n"
            "  \"statuses\": null\n}\n");
  // An empty format value is accepted and gives the stream form, which prints its summary even
  // when it found nothing.
  auto stream = Run(empty, {"revenue", "--space-id", kSpace, "--format", ""});
  EXPECT_EQ(Timeless(stream.out),
            "Searching memories...\n\n\nSearch completed. Found 0 chunks and 0 abstracts in T.\n");
}

TEST_F(MemoryRetrieve, InterruptDuringAStalledStreamCancelsAndSucceeds) {
  // One abstract, then the stand-in holds the stream open for good.
  const std::string hang = Events(
      R"({"pause_after": 1, "replies": [{"abstract_reply": {"text": "first", "relevance_score": 1}}]})");
  struct Case {
    std::vector<std::string> format;
    int signal;
    std::string wait;  // printed before the stall
    std::string out;   // the whole output
  };
  // The stream form closes with counts of what it had found, the table form with one fixed line.
  // All three signals give the same "interrupt" notice.
  const std::vector<Case> cases = {
      {{},
       SIGINT,
       "└─\n",
       "Searching memories...\n\n┌─ Abstract (relevance: 1.00)\n│\n│  first\n└─\n"
       "\nReceived interrupt signal, cancelling request...\n"
       "\nSearch cancelled after T. Found 0 chunks and 1 abstracts before cancellation.\n"},
      {{"--format", "table"},
       SIGTERM,
       "Abstract (1.00): first\n",
       "Abstract (1.00): first\n\nReceived interrupt signal, cancelling request...\n"
       "Search cancelled by user\n"},
      {{"--format", "table"},
       SIGHUP,
       "Abstract (1.00): first\n",
       "Abstract (1.00): first\n\nReceived interrupt signal, cancelling request...\n"
       "Search cancelled by user\n"},
  };
  for (const auto& c : cases) {
    StandIn server({.scenario = hang});
    ASSERT_TRUE(server.ok()) << server.error();
    std::vector<std::string> args = {"q", "--space-id", kSpace};
    args.insert(args.end(), c.format.begin(), c.format.end());
    Live live(Retrieve(server, args), Env(home_));
    // Without this wait the signal could come before the abstract is printed, and the expected
    // output would not match.
    live.ReadUntil(c.wait);
    live.Signal(c.signal);
    auto r = live.Wait();
    // Cancelling a running search counts as success with nothing on standard error, whereas a
    // signal on the interactive form ends with status 1.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Timeless(r.out), c.out);
    EXPECT_EQ(r.err, "");
  }

  // JSON prints nothing while it gathers, so the test waits for the call.
  StandIn server({.scenario = hang});
  ASSERT_TRUE(server.ok()) << server.error();
  Live live(Retrieve(server, {"q", "--space-id", kSpace, "-f", "json"}), Env(home_));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.Records().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The record shows that the call reached the server, not that the client has settled into
  // reading the reply, so a short pause follows before the signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  live.Signal(SIGINT);
  auto r = live.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  // The abstract already sent is dropped: a cancelled JSON run prints the two notices and no
  // partial document.
  EXPECT_EQ(r.out,
            "\nReceived interrupt signal, cancelling request...\nSearch cancelled by user\n");
}

TEST_F(MemoryRetrieve, FailureOfAnOpenStreamIsAStreamError) {
  // The rule carries a status code in place of replies, so the call itself fails. Code 5 is gRPC's
  // NOT_FOUND, which the message shows as not_found.
  StandIn server({.scenario = Events(R"({"code": 5, "message": "space not found"})")});
  ASSERT_TRUE(server.ok()) << server.error();
  // The table form prints nothing before its results, so standard output can be required to be
  // empty; the stream form would already have written its "Searching memories..." line.
  auto r = Run(server, {"q", "--space-id", kSpace, "--format", "table"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: stream error: not_found: space not found\n");
}

}  // namespace
}  // namespace velmora::testing
