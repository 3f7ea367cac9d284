// `velmora ping` end to end: results printed as they arrive, statistics, the
// unary form, target checks before any connection, and an interrupt that
// cancels the stream in flight.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/models_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

extern char** environ;

namespace velmora::testing {
namespace {

constexpr const char* kT1 = "3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13";
constexpr const char* kT2 = "7b9d2e41-6a3c-4f8b-9e15-2d4a6c8e0f37";

// The binary running with its standard output on a pipe we read line by line.
class Running {
 public:
  // Checks here use EXPECT because gtest's ASSERT macros return from the function, which a
  // constructor does not allow.
  Running(const ModelRun& run, std::vector<std::string> args) {
    args.insert(args.begin(), BuiltProgram("velmora"));
    // This is the child's whole environment; nothing is inherited from the test process.
    std::vector<std::string> env = {"VELMORA_HOME_DIR=" + run.home.path(),
                                    "VELMORA_SERVER_URL=" + run.server, "VELMORA_API_KEY=test-key",
                                    "PATH=/usr/bin:/bin"};
    // These point into the strings of args and env, so neither vector may change between here and
    // the spawn.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // Standard error goes to a file, so a child that writes much of it cannot block on a pipe
    // nobody is draining.
    posix_spawn_file_actions_addopen(&fa, 2, errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copy of the writing end, or read would never report the end after
    // the child exits.
    close(fds[1]);
    out_ = fds[0];
  }
  ~Running() {
    // Wait leaves -1 here, so a child already reaped is not signalled again; kill with -1 would
    // address every process the test may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // The next line of standard output; "<eof>" at its end, "<timeout>" (the
  // test failed) when none comes within the limit.
  std::string Line() {
    // One deadline covers the whole call, so output trickling in without a newline does not extend
    // it.
    const auto until = std::chrono::steady_clock::now() + kChildLimit;
    for (;;) {
      // A single read may bring several lines; the surplus stays in buf_ and is served before the
      // pipe is touched again.
      if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return line;
      }
      // An unfinished last line is returned once without a newline: with "abc" left, this call
      // gives "abc" and the next "<eof>".
      if (eof_) return buf_.empty() ? "<eof>" : std::exchange(buf_, "");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
        ADD_FAILURE() << "no line from velmora within " << kChildLimit.count() << " ms";
        return "<timeout>";
      }
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        eof_ = true;
      }
    }
  }
  // Each line gets its own time limit. On a timeout the text so far is returned, the failure
  // having been recorded by Line.
  std::string Rest() {
    std::string all, l;
    while ((l = Line()) != "<eof>" && l != "<timeout>") all += l;
    return all;
  }
  // Clears pid_ before reaping, so the destructor leaves the child alone; call it once.
  int Wait() { return ReapChild(std::exchange(pid_, -1), "velmora ping"); }
  // waitpid gives 0 only while the child runs. If it has exited, this call reaps it and a later
  // Wait finds nothing to collect.
  bool Alive() { return waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Only valid before Wait, which sets pid_ to -1.
  void Signal(int sig) { kill(pid_, sig); }
  // Complete only once the child has exited, so call Wait first.
  std::string Err() { return ReadFile(errPath()); }

 private:
  std::string errPath() { return dir_ / "stderr"; }
  TempDir dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;  // read but not yet taken
  bool eof_ = false;
};

// One scripted reply. Its figures show up as bytes=64/12 and rtt=1.50ms, unlike the 64/64 and
// 1.00ms of the server's unscripted replies.
std::string resultJSON(int seq) {
  return R"({"result": {"seq": )" + std::to_string(seq) +
         R"(, "ok": true, "httpStatus": 200, "bytesSent": 64, "bytesReceived": 12, "rttMs": 1.5,
            "endpoint": {"resolvedEndpoint": "https://p.example.test/v1"}}})";
}

TEST(PingE2E, StreamAndOnce) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  ModelRun run;
  run.server = server.url("http");
  auto r = run.Run(
      {"ping", "embedder", kT1, "--count", "2", "--interval", "500us", "--timeout", "1500ms"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            std::string("Pinging ") + kT1 +
                "...\n"
                "ok seq=1 bytes=64/64 status=200 rtt=1.00ms endpoint=http://127.0.0.1/standin\n"
                "ok seq=2 bytes=64/64 status=200 rtt=1.00ms endpoint=http://127.0.0.1/standin\n"
                "--- ping statistics ---\n"
                "2 requests transmitted, 2 responses received\n"
                "ok=2 errors=0 timeouts=0\n"
                "round-trip min/avg/p90/max = 1.00/1.00/1.00/1.00 ms\n");
  auto cfg = RequestsOf(server, "Ping").at(0)["config"];
  EXPECT_EQ(cfg["target_type_hint"], "TARGET_TYPE_EMBEDDER");
  EXPECT_FALSE(cfg.contains("interval_ms"));  // 500us is 0 ms: the server's default
  EXPECT_EQ(cfg["timeout_ms"], 1500);
  // No --size was passed, so the 64 is filled in by the client.
  EXPECT_EQ(cfg["payload_size_bytes"], 64);

  // --once wins over --count 10: each target gets one request. A blank line separates the targets,
  // with none after the last.
  auto once = run.Run({"llm", "ping", kT1, kT2, "--once", "--count", "10", "-q", "--payload", ""});
  ASSERT_EQ(once.status, 0) << once.err;
  EXPECT_EQ(once.out, std::string("Pinging ") + kT1 +
                          "...\n--- ping statistics ---\n1 request, ok=true, status=200\n"
                          "round-trip = 1.00 ms\n\nPinging " +
                          kT2 +
                          "...\n--- ping statistics ---\n1 request, ok=true, status=200\n"
                          "round-trip = 1.00 ms\n");
  // Still the one from the first run, so --once went through PingOnce alone.
  EXPECT_EQ(RequestsOf(server, "Ping").size(), 1u);
  auto onceReq = RequestsOf(server, "PingOnce").at(0);
  EXPECT_EQ(onceReq["target_type_hint"], "TARGET_TYPE_LLM");
  EXPECT_TRUE(onceReq.contains("payload") && !onceReq.contains("payload_size_bytes"))
      << onceReq.dump();
}

TEST(PingE2E, ChecksBeforeAnyConnection) {
  ModelRun run;  // nothing listens
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"embedder", "ping", "reranker", kT1},
       "Error: resource type \"reranker\" cannot be used here; pass only resource IDs after "
       "'ping'"},
      {{"ping", "llm"}, "Error: at least one resource ID is required after \"llm\""},
      {{"ping", kT1, "nope"},
       "Error: resource ID \"nope\" must be a UUID: invalid UUID format: invalid UUID length: 4"},
      {{"ping", kT1, "--payload", "x", "--size", "3"},
       "Error: use either --payload or --size, not both"},
      {{"ping", kT1, "--payload-type", " json"},
       "Error: invalid --payload-type \" json\"; choose text or json"},
      {{"ping", kT1, "--count", "-1"}, "Error: --count must be zero or a positive number"},
  };
  for (const auto& c : cases) {
    auto r = run.Run(c.args);
    EXPECT_EQ(r.status, 1);
    // Not even a "Pinging" heading appears, so the bad second ID is caught before the valid first
    // one is tried.
    EXPECT_EQ(r.out, "");
    // The error is the last thing on standard error, which puts the usage text before it.
    EXPECT_TRUE(r.err.ends_with(c.error + "\n")) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  }
}

TEST(PingE2E, ResultsArriveAsTheyAreSent) {
  TempDir dir;
  // Does not exist yet; creating it below lets the server go on after the first reply.
  const std::string resume = dir / "resume";
  standin::StandIn server(
      {.scenario = R"({"methods": {"velmora.v1.PingService/Ping": {
      "pause_after": 1, "resume_file": ")" +
                   resume + R"(",
      "replies": [)" +
                   resultJSON(1) + "," + resultJSON(2) +
                   R"(, {"summary": {"requests": 2, "responses": 2, "ok": 2}}]}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  ModelRun run;
  run.server = server.url("http");
  Running ping(run, {"ping", kT1});
  EXPECT_EQ(ping.Line(), std::string("Pinging ") + kT1 + "...\n");
  EXPECT_EQ(ping.Line(),
            "ok seq=1 bytes=64/12 status=200 rtt=1.50ms endpoint=https://p.example.test/v1\n");
  EXPECT_TRUE(ping.Alive());  // the stream is held; the first result is already out
  WriteFile(resume, "");
  // The scripted summary carries no round-trip figures, so no min/avg/p90/max line follows.
  EXPECT_EQ(ping.Rest(),
            "ok seq=2 bytes=64/12 status=200 rtt=1.50ms endpoint=https://p.example.test/v1\n"
            "--- ping statistics ---\n2 requests transmitted, 2 responses received\n"
            "ok=2 errors=0 timeouts=0\n");
  EXPECT_EQ(ping.Wait(), 0) << ping.Err();
}

TEST(PingE2E, InterruptCancelsEveryTarget) {
  // Without a resume_file the stream stays held after one reply, so only the signal can end the
  // command.
  standin::StandIn server({.scenario = R"({"methods": {"velmora.v1.PingService/Ping": {
      "pause_after": 1, "replies": [)" +
                                       resultJSON(1) + "," + resultJSON(2) + "]}}}"});
  ASSERT_TRUE(server.ok()) << server.error();
  ModelRun run;
  run.server = server.url("http");
  for (int sig : {SIGINT, SIGTERM}) {
    Running ping(run, {"ping", kT1, kT2});
    EXPECT_EQ(ping.Line(), std::string("Pinging ") + kT1 + "...\n");
    // Waiting for a result guarantees that the stream is open when the signal is sent.
    EXPECT_TRUE(ping.Line().starts_with("ok seq=1 "));
    ping.Signal(sig);
    // The second target still gets its heading, but no result; neither target gets statistics.
    EXPECT_EQ(ping.Rest(), std::string("\nPinging ") + kT2 + "...\n");
    EXPECT_EQ(ping.Wait(), 1);
    std::string err = ping.Err();
    EXPECT_TRUE(err.starts_with("Error: ")) << err;
    // One line for each target.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_NE(err.find("failed to ping: interrupted\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("CANCELLED"), std::string::npos) << err;
  }
}

TEST(PingE2E, FailedTargetDoesNotStopTheOthers) {
  // The entries are used up in order, once each: the first target gets code 5, NOT_FOUND, and the
  // second code 14, UNAVAILABLE.
  standin::StandIn server({.scenario = R"({"methods": {"velmora.v1.PingService/Ping": [
      {"times": 1, "code": 5, "message": "no such model"}, {"times": 1, "code": 14}]}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  ModelRun run;
  run.server = server.url("http");
  auto r = run.Run({"ping", kT1, kT2, "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string("Pinging ") + kT1 + "...\n\nPinging " + kT2 + "...\n");
  // The failures are joined in target order under a single "Error: " prefix.
  EXPECT_EQ(r.err, std::string("Error: failed to ping: inference resource not found: ") + kT1 +
                       "\nping failed with gRPC status UNAVAILABLE: failed to ping: service "
                       "temporarily unavailable\n");
}

}  // namespace
}  // namespace velmora::testing
