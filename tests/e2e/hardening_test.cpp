// Hostile input and careless use, end to end: undeclared enum values,
// server-chosen names and texts, output destinations, interrupts, lost
// output, deep input and odd addresses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "e2e/memory_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

extern char** environ;

namespace velmora::testing {
namespace {

constexpr const char* kID = "11111111-2222-3333-4444-555555555555";
constexpr const char* kIDBase64 = "ERERESIiMzNERFVVVVVVVQ==";
constexpr const char* kSpaceBase64 = "C55MHo86SlGdYS+OHTxLWg==";

// A velmora process running in the background, its output going to files.
class Background {
 public:
  Background(const MemoryRun& run, std::vector<std::string> args, const std::string& dir,
             int stdoutFd = -1)
      : errPath_(dir + "/stderr") {
    args.insert(args.begin(), BuiltProgram("velmora"));
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      if (v.starts_with("VELMORA_") || v.starts_with("SUDO_")) continue;
      envs.push_back(v);
    }
    envs.push_back("VELMORA_HOME_DIR=" + run.home.path());
    envs.push_back("VELMORA_SERVER_URL=" + run.server);
    envs.push_back("VELMORA_API_KEY=test-key");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = dir + "/stdout";
    if (stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Err() const { return ReadFile(errPath_); }
  // Waits until standard error holds text.
  bool WaitForErr(const std::string& text) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Whether one of its threads waits in a write (its output is the only
  // thing it writes that can block).
  bool BlockedWritingAPipe() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      const std::string call = ReadFile(task.path() / "syscall");
      if (std::strtol(call.c_str(), nullptr, 10) == SYS_write) {
        return true;
      }
    }
    return false;
  }
  // Sends sig and waits for the end; the exit status, or 128 + signal.
  int Signal(int sig, std::chrono::milliseconds* took) {
    auto start = std::chrono::steady_clock::now();
    kill(pid_, sig);
    const int status = ReapChild(std::exchange(pid_, -1), "velmora");
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
    return status;
  }

 private:
  std::string errPath_;
  pid_t pid_ = -1;
};

// Statuses the schema does not declare print as their number in every
// rendering, never as empty text.
TEST(Hardening, UndeclaredStatusesPrintTheirNumber) {
  const std::string record = std::string(R"({"memory_id": ")") + kIDBase64 + R"(", "space_id": ")" +
                             kSpaceBase64 +
                             R"(", "content_type": "text/plain", "original_content_ref": "hi",
      "processing_status": 77, "page_image_status": 78})";
  standin::StandIn server(
      {.scenario = R"({"methods": {"velmora.v1.MemoryService/CreateMemory": {"reply": )" + record +
                   R"(}, "velmora.v1.MemoryService/GetMemory": {"reply": )" + record +
                   R"(}, "velmora.v1.MemoryService/ListMemories": {"reply": {"memories": [)" +
                   record + R"(]}}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};

  auto created = run.Run({"memory", "create", "--space-id", kSpace, "--content", "hi"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.out.find("\nStatus:        77\n"), std::string::npos) << created.out;
  auto got = run.Run({"memory", "get", kID, "-i"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("\nProcessing-Status: 77\nPage-Image-Status: 78\n"), std::string::npos)
      << got.out;
  auto listed = run.Run({"memory", "list", "--space-id", kSpace, "--format", "compact"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\t77\t"), std::string::npos) << listed.out;
}

// Server text never drives the terminal: control characters are escaped in
// text output and error lines; JSON stays as it is.
TEST(Hardening, ServerTextIsEscaped) {
  standin::StandIn server(
      {.scenario = R"({"server_version": "1.0\u001b]0;owned\u0007\r\nForged: yes",
      "methods": {"velmora.v1.MemoryService/ListMemories": {"code": 3,
        "message": "bad\r\nError: forged line\u001b[2J"}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  auto v = run.Run({"system", "version"});
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("Server Version: 1.0\\x1b]0;owned\\a\\r\\nForged: yes\n"), std::string::npos)
      << v.out;
  auto l = run.Run({"memory", "list", "--space-id", kSpace});
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.err,
            "Error: failed to list memories: invalid request: bad\\r\\nError: forged "
            "line\\x1b[2J\n");
}

// -O with a name the server chose: no hidden files, no overlong names, and
// never a file replaced.
TEST(Hardening, ServerChosenFileNames) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  TempDir work;
  auto create = [&](const std::string& name) {
    auto r = run.Run({"memory", "create", "--space-id", kSpace, "--content", "from the server",
                      "--metadata", "filename=" + name});
    EXPECT_EQ(r.status, 0) << r.err;
    return CreatedID(r.out);
  };
  const std::string dotted = create(".bashrc");
  const std::string longName = create(std::string(300, 'n'));
  WriteFile(work / "_bashrc", "");
  ::unlink((work / "_bashrc").c_str());

  auto first = run.Run({"memory", "get", dotted, "-O"}, "", {}, work.path());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(ReadFile(work / "_bashrc"), "from the server");
  EXPECT_FALSE(PathExists(work / ".bashrc"));

  WriteFile(work / "_bashrc", "the user's own");
  auto again = run.Run({"memory", "get", dotted, "-O"}, "", {}, work.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "Error: file \"_bashrc\" already exists; a name from the memory's metadata never "
            "replaces a file (use -o <file> to choose the destination)\n");
  EXPECT_EQ(ReadFile(work / "_bashrc"), "the user's own");
  EXPECT_TRUE(FilesWithPrefix(work.path(), ".velmora-download-").empty());

  auto overlong = run.Run({"memory", "get", longName, "-O"}, "", {}, work.path());
  ASSERT_EQ(overlong.status, 0) << overlong.err;
  EXPECT_EQ(ReadFile(work / longName), "from the server");

  // A name the user gives keeps replacing the file.
  auto named = run.Run({"memory", "get", dotted, "-o", work / "_bashrc"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(ReadFile(work / "_bashrc"), "from the server");
}

// Output destinations: devices and FIFOs in place, links followed; memory
// get keeps refusing what is not a regular file.
TEST(Hardening, OutputDestinations) {
  standin::StandIn server({.scenario = R"({"methods": {"velmora.v1.OcrService/OcrDocument":
      {"reply": {"pages": [{"page_index": 0, "page": {"markdown": "# Title"}}]}}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  TempDir dir;
  WriteFile(dir / "in.png", "png bytes");

  auto devnull = run.Run({"ocr", "--file", dir / "in.png", "-o", "/dev/null"});
  ASSERT_EQ(devnull.status, 0) << devnull.err;
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  std::filesystem::create_directories(dir / "target");
  WriteFile(dir / "target/out.json", "old");
  ASSERT_EQ(::symlink("target/out.json", (dir / "link.json").c_str()), 0);
  auto linked = run.Run({"ocr", "--file", dir / "in.png", "-o", dir / "link.json"});
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
  EXPECT_NE(ReadFile(dir / "target/out.json").find("\"markdown\": \"# Title\""), std::string::npos);

  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string fromFifo;
  std::thread reader([&] { fromFifo = ReadFile(fifo); });
  auto piped = run.Run({"ocr", "--file", dir / "in.png", "--format", "markdown", "-o", fifo});
  reader.join();
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(fromFifo, "# Title\n");

  // Errors name the path that failed.
  auto missing = run.Run({"ocr", "--file", dir / "in.png", "-o", dir / "no/such/out"});
  EXPECT_EQ(missing.err, "Error: failed to write output file: create temporary file for " +
                             dir / "no/such/out" + " in " + dir / "no/such" +
                             ": no such file or directory\n");
  auto noInput = run.Run({"ocr", "--file", dir / "absent.png"});
  EXPECT_EQ(noInput.err, "Error: failed to read input file: open " + dir / "absent.png" +
                             ": no such file or directory\n");

  auto c = run.Run({"memory", "create", "--space-id", kSpace, "--content", "x"});
  auto get = run.Run({"memory", "get", CreatedID(c.out), "-o", "/dev/null"});
  EXPECT_EQ(get.err,
            "Error: error writing content to file: output destination must be a regular file\n");
}

// Content from a pipe or /proc has no size until it is read.
TEST(Hardening, CreateReadsPipesToTheEnd) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  TempDir dir;
  const std::string fifo = dir / "content";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { WriteFile(fifo, "hello from a pipe\n"); });
  auto r = run.Run({"memory", "create", "--space-id", kSpace, "--file", fifo});
  writer.join();
  ASSERT_EQ(r.status, 0) << r.err;
  auto proc = run.Run({"memory", "create", "--space-id", kSpace, "--file", "/proc/self/status"});
  ASSERT_EQ(proc.status, 0) << proc.err;
  auto calls = CallsOf(server, "CreateMemory");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["request"]["original_content"], "aGVsbG8gZnJvbSBhIHBpcGUK");
  EXPECT_FALSE(calls[1]["request"].value("original_content", "").empty());
}

// Ctrl-C during a wait ends the command at once, with its message.
TEST(Hardening, InterruptEndsWaits) {
  standin::StandIn server({.scenario = R"({"methods": {
      "velmora.v1.MemoryService/ListMemories": {"code": 8, "message": "slow down",
        "headers": {"retry-after": "60"}},
      "velmora.v1.MemoryService/BatchDeleteMemory": {"code": 8, "message": "slow down",
        "headers": {"retry-after": "60"}}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"memory", "list", "--space-id", kSpace}, "Error: failed to list memories: interrupted\n"},
      {{"memory", "delete", kID, "-f"}, "Error: failed to delete memories: interrupted\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Background bg(run, c.args, dir.path());
    ASSERT_TRUE(bg.WaitForErr("Rate limited; retrying in 1m...")) << bg.Err();
    std::chrono::milliseconds took{};
    EXPECT_EQ(bg.Signal(SIGINT, &took), 1) << c.args[1];
    EXPECT_LT(took.count(), 2000) << c.args[1];
    EXPECT_EQ(bg.Err(), "Rate limited; retrying in 1m...\n" + c.err) << c.args[1];
  }
}

// The first signal ends a download blocked writing to a pipe nobody reads.
TEST(Hardening, InterruptEndsABlockedWrite) {
  constexpr const char* kBig = "7d3f1a2b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
  standin::StandInOptions o;
  o.extraArgs = {"--synth-memory", std::string(kBig) + ":2621440"};
  standin::StandIn server(o);
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Background bg(run, {"memory", "get", kBig}, dir.path(), fds[1]);
    // Full once nothing more can be written to it, and a write waits on it
    // (the pipe can be full between two writes too).
    ASSERT_TRUE(WaitUntil([&] {
      pollfd p{fds[1], POLLOUT, 0};
      return ::poll(&p, 1, 0) == 0 && bg.BlockedWritingAPipe();
    })) << bg.Err();
    ::close(fds[1]);
    std::chrono::milliseconds took{};
    EXPECT_EQ(bg.Signal(sig, &took), 1) << sig;
    EXPECT_LT(took.count(), 2000);
    EXPECT_EQ(bg.Err(), "Error: write error: interrupted\n");
    ::close(fds[0]);
  }
}

// The record's call has the usual 30 s limit, so a server that never answers
// cannot hang `memory get`; only the content stream runs without a deadline.
TEST(Hardening, GetMemoryMetadataCallHasTheRequestLimit) {
  constexpr const char* kBig = "7d3f1a2b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
  standin::StandInOptions o;
  o.extraArgs = {"--synth-memory", std::string(kBig) + ":1024"};
  standin::StandIn server(o);
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  auto r = run.Run({"memory", "get", kBig});
  ASSERT_EQ(r.status, 0) << r.err;
  auto gets = CallsOf(server, "GetMemory");
  ASSERT_EQ(gets.size(), 1u);
  ASSERT_TRUE(gets[0].contains("deadline_ms")) << gets[0].dump();
  const int64_t left = gets[0]["deadline_ms"];
  EXPECT_GT(left, 20000);
  // The stand-in reads the deadline through gRPC's conversion from its own clock to the
  // wall clock, which a loaded machine puts up to a few scheduler ticks late.
  EXPECT_LE(left, 30000 + 1000);
  auto streams = CallsOf(server, "GetMemoryContent");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_FALSE(streams[0].contains("deadline_ms")) << streams[0].dump();
}

// Standard output that cannot be written is a failure.
TEST(Hardening, LostOutputFails) {
  TempDir home;
  const std::vector<std::vector<std::string>> commands = {
      {"version"}, {"profile", "list", "--output", "json"}, {"completion", "bash"}};
  for (const auto& args : commands) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "\"$0\" \"$@\" >/dev/full",
                                     BuiltProgram("velmora")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto full = RunProcess(argv, {.env = {{"VELMORA_HOME_DIR", home.path()}}});
    EXPECT_EQ(full.status, 1) << args[0];
    EXPECT_EQ(full.err, "Error: write error: no space left on device\n") << args[0];
    argv[2] = "\"$0\" \"$@\" >&-";
    auto closed = RunProcess(argv, {.env = {{"VELMORA_HOME_DIR", home.path()}}});
    EXPECT_EQ(closed.status, 1) << args[0];
    EXPECT_EQ(closed.err, "Error: write error: bad file descriptor\n") << args[0];
  }
}

// A profile file that cannot be read is named once; the command goes on with
// the defaults. Deep nesting is one such file, not a crash.
TEST(Hardening, BrokenProfileFileWarnsOnce) {
  TempDir home;
  std::string deep = "[profiles";
  for (int i = 0; i < 150000; ++i) deep += ".a";
  WriteFile(home / "config.toml", deep + "]\n");
  const std::map<std::string, std::optional<std::string>> env = {
      {"VELMORA_HOME_DIR", home.path()},
      {"VELMORA_SERVER_URL", std::nullopt},
      {"VELMORA_API_KEY", "k"}};
  auto v = RunProcess({BuiltProgram("velmora"), "version"}, {.env = env});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.err, "");
  auto l = RunProcess({BuiltProgram("velmora"), "memory", "list", "--space-id", kSpace, "--server",
                       "http://127.0.0.1:1"},
                      {.env = env});
  EXPECT_EQ(l.status, 1);
  EXPECT_TRUE(l.err.starts_with("Warning: ignoring profile file " + home / "config.toml" +
                                ": failed to parse " + home / "config.toml" +
                                ": TOML nesting exceeds 64 levels\nFailed to establish "))
      << l.err;

  TempDir dir;
  std::string nested(20000, '[');
  nested += std::string(20000, ']');
  WriteFile(dir / "meta.json", "{\"a\": " + nested + "}");
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  auto m = run.Run({"memory", "create", "--space-id", kSpace, "--content", "x", "--metadata",
                    "@" + dir / "meta.json"});
  EXPECT_EQ(m.status, 1);
  EXPECT_NE(m.err.find("JSON nesting exceeds 512 levels"), std::string::npos) << m.err;
}

// An address with a port beyond 16 bits is refused wherever it comes from,
// and a password in it is never shown.
TEST(Hardening, PortsAndPasswordsInAddresses) {
  TempDir home;
  WriteFile(home / "config.toml",
            "current_profile = \"p\"\n[profiles.p]\nserver_url = \"http://u:pw@127.0.0.1:70000\"\n"
            "api_key = \"k\"\n");
  const std::string want =
      "Failed to establish connection to http://u:xxxxx@127.0.0.1:70000: invalid server address "
      "\"http://u:xxxxx@127.0.0.1:70000\": port \"70000\" is out of range (1-65535)\n";
  auto fromProfile = RunProcess({BuiltProgram("velmora"), "memory", "list", "--space-id", kSpace},
                                {.env = {{"VELMORA_HOME_DIR", home.path()},
                                         {"VELMORA_SERVER_URL", std::nullopt},
                                         {"VELMORA_API_KEY", std::nullopt}}});
  EXPECT_EQ(fromProfile.status, 1);
  EXPECT_EQ(fromProfile.err, want);
  auto fromFlag = RunProcess({BuiltProgram("velmora"), "memory", "list", "--space-id", kSpace,
                              "--server", "http://u:pw@127.0.0.1:70000", "--api-key", "k"},
                             {.env = {{"VELMORA_HOME_DIR", home.path()}}});
  EXPECT_EQ(fromFlag.err, want);
}

// The address of a failed connection is shown with its controls escaped, so
// the line cannot colour or retitle the terminal.
TEST(Hardening, ControlsInAFailedAddressAreShownEscaped) {
  TempDir home;
  for (const std::string address :
       {"http://127.0.0.1:1\x1b[31m", "http://127.0.0.1:1/\x1b]0;t\x07"}) {
    auto r = RunProcess(
        {BuiltProgram("velmora"), "space", "list", "--server", address, "--api-key", "k"},
        {.env = {{"VELMORA_HOME_DIR", home.path()}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << base::Quote(r.err);
    EXPECT_TRUE(r.err.starts_with("Failed to establish connection to " +
                                  base::EscapeControls(address) + ": "))
        << base::Quote(r.err);
  }
}

// The format check comes before the required flags; the iterative-scan flag
// completes its three values and nothing else.
TEST(Hardening, RetrieveChecksAndCompletion) {
  TempDir home;
  auto r = RunProcess({BuiltProgram("velmora"), "memory", "retrieve", "q", "-fjson", "--debug"},
                      {.env = {{"VELMORA_HOME_DIR", home.path()}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(
      "Error: --debug flag is only valid with --format=stream (current format: json)\n"))
      << r.err;
  auto c = RunProcess({BuiltProgram("velmora"), "__complete", "memory", "retrieve", "q",
                       "--hnsw-iterative-scan", ""},
                      {.env = {{"VELMORA_HOME_DIR", home.path()}}});
  EXPECT_EQ(c.out, "off\nrelaxed-order\nstrict-order\n:4\n");
}

// Provider settings complete their vocabulary on every command that has them.
TEST(Hardening, ProviderSettingsComplete) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"embedder", "create", "--gemini-api-backend", ""}, "developer\ngoogle-cloud\n:4\n"},
      {{"embedder", "update", "x", "--gemini-api-backend", "goo"}, "google-cloud\n:4\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {BuiltProgram("velmora"), "__complete"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv, {.env = {{"VELMORA_HOME_DIR", home.path()}}});
    EXPECT_EQ(r.out, c.want) << c.args[0];
  }
}

}  // namespace
}  // namespace velmora::testing
