// Start-up time of local commands against a trivial C++ program, measured in
// the same run: each iteration spawns the program and waits for it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

std::string Bin(const std::string& name) { return std::string(VELMORA_TEST_BIN_DIR) + "/" + name; }

void SpawnAndWait(benchmark::State& state, std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  double cpu = 0;  // milliseconds
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  }
  posix_spawn_file_actions_destroy(&fa);
  // The child's own CPU time (user and system), beside the wall time of the
  // spawn and wait.
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void BM_TrivialProgram(benchmark::State& s) { SpawnAndWait(s, {Bin("bench_trivial")}); }
void BM_VelmoraVersion(benchmark::State& s) { SpawnAndWait(s, {Bin("velmora"), "version"}); }
void BM_VelmoraProfileList(benchmark::State& s) {
  SpawnAndWait(s, {Bin("velmora"), "profile", "list"});
}
void BM_VelmoraHelp(benchmark::State& s) { SpawnAndWait(s, {Bin("velmora"), "--help"}); }
// The completion of one family's flags: that family is built, no other.
void BM_VelmoraCompleteFamilyFlags(benchmark::State& s) {
  SpawnAndWait(s, {Bin("velmora"), "__complete", "memory", "create", "--"});
}

// A server call: connection (with its probes), one unary RPC, the reply printed.
std::string g_standinPort;
void BM_VelmoraSystemVersionPlaintext(benchmark::State& s) {
  SpawnAndWait(
      s, {Bin("velmora"), "system", "version", "--server", "http://127.0.0.1:" + g_standinPort});
}
// An https address at a plaintext server: both TLS probes fail first.
void BM_VelmoraSystemVersionFallback(benchmark::State& s) {
  SpawnAndWait(
      s, {Bin("velmora"), "system", "version", "--server", "https://127.0.0.1:" + g_standinPort});
}

BENCHMARK(BM_TrivialProgram)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VelmoraVersion)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VelmoraProfileList)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VelmoraHelp)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VelmoraCompleteFamilyFlags)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VelmoraSystemVersionPlaintext)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VelmoraSystemVersionFallback)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // A home of its own, so the profile file exists before the first timing.
  char tmpl[] = "/tmp/velmora-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  setenv("VELMORA_HOME_DIR", tmpl, 1);

  // The stand-in on loopback for the server-call timings.
  std::string portFile = std::string(tmpl) + "/port";
  std::vector<std::string> standin = {Bin("velmora-standin"), "--listen", "127.0.0.1:0",
                                      "--port-file", portFile};
  std::vector<char*> sargs;
  for (auto& a : standin) sargs.push_back(a.data());
  sargs.push_back(nullptr);
  pid_t standinPid = 0;
  if (posix_spawn(&standinPid, sargs[0], nullptr, nullptr, sargs.data(), environ) != 0) return 1;
  for (int i = 0; i < 200 && g_standinPort.empty(); ++i) {
    usleep(25000);
    if (FILE* f = fopen(portFile.c_str(), "r")) {
      char buf[16] = {0};
      if (fgets(buf, sizeof buf, f) != nullptr) g_standinPort = buf;
      fclose(f);
      while (!g_standinPort.empty() && (g_standinPort.back() == '\n')) g_standinPort.pop_back();
    }
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(standinPid, SIGTERM);
  waitpid(standinPid, nullptr, 0);
  return 0;
}
