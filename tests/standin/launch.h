// Starts velmora-standin for a test and stops it (SIGTERM) when the value goes
// away. Header only: tests include it as "standin/launch.h".
//
//   velmora::standin::StandIn server({.tls = "self-signed", .scenario = R"({...})"});
//   ASSERT_TRUE(server.ok()) << server.error();
//   run(..., "--server", server.url("https"));
//   auto calls = server.Records();
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run.h"

// Runs the server program as a child process and gives a test its address, certificate path, log
// and recorded calls. The constructor turns the options into arguments, spawns the child and
// blocks until the port file appears, the child exits or 20 seconds pass. Failures are not thrown
// from those steps but kept in error_, so a test checks ok() before using the address. The files
// passed between the two processes live in dir_, and pid_ is positive only while there is a child
// left to stop.
extern char** environ;

namespace velmora::standin {

// An empty prefix, scenario or serverVersion leaves its flag off the command line, so the
// program's own default applies.
struct StandInOptions {
  std::string tls = "none";   // or "self-signed"
  std::string prefix;         // answer under this path prefix
  std::string scenario;       // scenario JSON text (see scenario.h)
  std::string serverVersion;  // what GetServerInfo reports
  std::vector<std::string> extraArgs;
};

class StandIn {
 public:
  using Options = StandInOptions;

  StandIn() : StandIn(Options{}) {}
  explicit StandIn(Options opts) {
    std::vector<std::string> args = {testing::BuiltProgram("velmora-standin"),
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--port-file",
                                     dir_ / "port",
                                     "--record",
                                     recordPath(),
                                     "--tls",
                                     opts.tls};
    if (opts.tls == "self-signed") {
      args.push_back("--cert-out");
      args.push_back(certPath());
    }
    if (!opts.prefix.empty()) {
      args.push_back("--prefix");
      args.push_back(opts.prefix);
    }
    if (!opts.scenario.empty()) {
      testing::WriteFile(dir_ / "scenario.json", opts.scenario);
      args.push_back("--scenario");
      args.push_back(dir_ / "scenario.json");
    }
    if (!opts.serverVersion.empty()) {
      args.push_back("--server-version");
      args.push_back(opts.serverVersion);
    }
    for (const auto& a : opts.extraArgs) args.push_back(a);

    std::vector<char*> argv;
    // These pointers refer to the strings inside args, so args must not grow or change from here
    // until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = logPath();
    // Standard output and error share one log; append mode keeps the two separately opened
    // descriptors from overwriting each other's text.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      error_ = "cannot start " + args[0];
      pid_ = -1;
      return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      // The program renames a finished temporary file to this path once it is listening, so a port
      // file that exists is complete and can be parsed at once.
      if (testing::PathExists(dir_ / "port")) {
        port_ = std::stoi(testing::ReadFile(dir_ / "port"));
        return;
      }
      int status = 0;
      // A child that has already ended is reaped here, and clearing pid_ keeps Stop() from
      // signalling a process ID that may since have been reused.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "velmora-standin exited early: " + testing::ReadFile(log);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On a timeout pid_ stays set, so the destructor still stops the slow child.
    error_ = "velmora-standin did not report its port: " + testing::ReadFile(log);
  }

  ~StandIn() { Stop(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  void Stop() {
    // Makes repeated calls harmless and keeps kill() from seeing -1, which would signal every
    // process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    testing::ReapChild(pid_, "velmora-standin");
    pid_ = -1;
  }

  // Tells how the start went, not whether the child still runs: Stop() changes neither error_ nor
  // port_.
  bool ok() const { return error_.empty() && port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // "<scheme>://127.0.0.1:<port><path>"
  std::string url(const std::string& scheme, const std::string& path = "") const {
    return scheme + "://" + hostPort() + path;
  }
  std::string certPath() const { return dir_ / "cert.pem"; }
  std::string recordPath() const { return dir_ / "record.jsonl"; }
  std::string logPath() const { return dir_ / "standin.log"; }

  // Every call recorded so far, in order.
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(recordPath());
    std::string line;
    while (std::getline(in, line)) {
      // With exceptions turned off, a line that is not valid JSON becomes a discarded value in the
      // result instead of throwing.
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
  }

 private:
  testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace velmora::standin
