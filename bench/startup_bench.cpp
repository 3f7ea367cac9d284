// Start-up time of local commands against a trivial C++ program, measured in
// the same run: each iteration spawns the program and waits for it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

std::string Bin(const std::string& name) { return std::string(VELMORA_TEST_BIN_DIR) + "/" + name; }

// One program's command line, spawned with its output to /dev/null.
class Spawner {
 public:
  explicit Spawner(std::vector<std::string> argv) : argv_(std::move(argv)) {
    for (auto& a : argv_) args_.push_back(a.data());
    args_.push_back(nullptr);
    posix_spawn_file_actions_init(&fa_);
    posix_spawn_file_actions_addopen(&fa_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa_, 2, "/dev/null", O_WRONLY, 0);
  }
  ~Spawner() { posix_spawn_file_actions_destroy(&fa_); }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Runs the program once and returns its own CPU time (user and system) in
  // milliseconds, or a negative value when it could not be spawned.
  double Run() {
    pid_t pid;
    if (posix_spawn(&pid, args_[0], &fa_, nullptr, args_.data(), environ) != 0) return -1;
    int status;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  }

 private:
  std::vector<std::string> argv_;
  std::vector<char*> args_;
  posix_spawn_file_actions_t fa_;
};

void SpawnAndWait(benchmark::State& state, std::vector<std::string> argv) {
  Spawner program(std::move(argv));
  double cpu = 0;  // milliseconds
  for (auto _ : state) {
    double ms = program.Run();
    if (ms < 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    cpu += ms;
  }
  // The child's own CPU time (user and system), beside the wall time of the
  // spawn and wait.
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `version` and the trivial program in turns, one spawn of each per
// iteration, so that both meet the same machine: the ratio of their median
// CPU times is what start-up is held to (at most 2).
void BM_VersionBesideTrivial(benchmark::State& state) {
  Spawner trivial({Bin("bench_trivial")});
  Spawner version({Bin("velmora"), "version"});
  std::vector<double> t, v;
  for (auto _ : state) {
    double a = trivial.Run(), b = version.Run();
    if (a < 0 || b < 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    t.push_back(a);
    v.push_back(b);
  }
  state.counters["trivial_cpu_ms"] = Median(t);
  state.counters["version_cpu_ms"] = Median(v);
  state.counters["ratio"] = Median(t) > 0 ? Median(v) / Median(t) : 0;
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

BENCHMARK(BM_VersionBesideTrivial)->Unit(benchmark::kMillisecond)->MinTime(4.0);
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
