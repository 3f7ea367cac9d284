// Wall time of one quick-start pass against a stand-in that answers every
// call after a fixed latency, beside the time of one call measured in the
// same run. The LLM and the reranker are provisioned at the same time, so a
// pass costs about embedder + max(LLM, reranker) + space calls, not their sum.
// Also the receipt saves per pass and the time they take: they are written
// beside the calls, so the pass waits only for those a create, a delete or
// its end relies on. Goal: a pass at most 1.1 times its nine calls.
//
//   build/quickstart_bench [runs] [latency-ms]      (defaults 5 and 40)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/environ.h"
#include "net/context.h"
#include "quickstart/client.h"
#include "quickstart/engine.h"
#include "quickstart/receipts.h"
#include "quickstart/run.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace qs = velmora::quickstart;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Server calls of a first pass with nothing to reuse, per step: the listing,
// the create and, for the models, the test.
constexpr int kPermissionCalls = 1;
constexpr int kEmbedderCalls = 3, kLLMCalls = 3, kRerankerCalls = 3, kSpaceCalls = 2;

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 0;
  if (runs < 1) runs = 5;
  int latency = argc > 2 ? std::atoi(argv[2]) : 0;
  if (latency < 1) latency = 40;
  const std::string self = fs::canonical("/proc/self/exe").parent_path().string();
  const fs::path work =
      fs::temp_directory_path() / ("velmora-quickstart-bench-" + std::to_string(getpid()));
  fs::create_directories(work);

  const std::string scenario = work / "scenario.json";
  std::ofstream(scenario) << R"({"latency_ms": )" << latency << R"(, "seed": {"role_assignments": [{
      "role_assignment_id": "0b5c1d6e-0000-4000-8000-000000000001",
      "principal_id": "Wh0AAAAAQACAAAAAAAAAAQ==", "role": "BUILT_IN_ROLE_ROOT",
      "assigned_resource": {"instance": {}}}]}})";
  const std::string portFile = work / "port";
  std::vector<std::string> args = {self + "/velmora-standin",
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--port-file",
                                   portFile,
                                   "--scenario",
                                   scenario};
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t standin = 0;
  if (posix_spawn(&standin, argp[0], nullptr, nullptr, argp.data(), environ) != 0) return 1;
  std::string port;
  for (int i = 0; i < 400 && port.empty(); ++i) {
    usleep(25000);
    std::ifstream in(portFile);
    std::getline(in, port);
  }
  if (port.empty()) return 1;
  const std::string url = "http://127.0.0.1:" + port;
  auto client =
      qs::newQuickstartRPCClient(url, "bench-server-key", {.lookupEnv = velmora::base::ProcessEnv});
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().message().c_str());
    return 1;
  }
  const velmora::net::Context ctx;

  std::vector<double> walls, calls, saveCounts, saveTimes;
  for (int i = 0; i < runs; ++i) {
    // The reference: one call as the engine makes it, in this run.
    auto t0 = Clock::now();
    (void)(*client)->Permissions(ctx);
    calls.push_back(ms(Clock::now() - t0));

    qs::Store store = qs::NewStore((work / ("receipts-" + std::to_string(i))).string());
    int saves = 0;
    Clock::duration saving{};
    qs::Engine engine{.client = client->get(), .Save = [&](const qs::Run& r) {
                        auto s0 = Clock::now();
                        auto st = store.Save(r);
                        saving += Clock::now() - s0;
                        ++saves;
                        return st;
                      }};
    auto run = qs::NewRun(url, qs::Plan{"OPEN_ROUTER", "Bench space " + std::to_string(i), true});
    if (!run) return 1;
    auto r0 = Clock::now();
    auto st = engine.Execute(ctx, *run, "sk-or-v1-bench-provider-key-0123456789abcdef");
    walls.push_back(ms(Clock::now() - r0));
    if (!st) {
      std::fprintf(stderr, "pass failed: %s\n", st.error().message().c_str());
      return 1;
    }
    saveCounts.push_back(saves);
    saveTimes.push_back(ms(saving));
    // Untimed: remove what the pass made, so that every pass starts from an
    // empty server.
    if (auto undone = engine.Undo(ctx, *run); !undone) {
      std::fprintf(stderr, "undo failed: %s\n", undone.error().message().c_str());
      return 1;
    }
  }
  kill(standin, SIGTERM);
  waitpid(standin, nullptr, 0);
  fs::remove_all(work);

  const double unit = median(calls), wall = median(walls);
  const int concurrent =
      kPermissionCalls + kEmbedderCalls + std::max(kLLMCalls, kRerankerCalls) + kSpaceCalls;
  const int sequential =
      kPermissionCalls + kEmbedderCalls + kLLMCalls + kRerankerCalls + kSpaceCalls;
  std::printf("stand-in latency per call: %d ms; one call measured: %.1f ms (median of %d)\n",
              latency, unit, runs);
  const double saved = median(saveTimes);
  std::printf("pass wall time: %.1f ms = %.2f calls\n", wall, wall / unit);
  std::printf("  expected with LLM and reranker together: %d calls (ratio %.2f, goal 1.10)\n",
              concurrent, wall / (unit * concurrent));
  std::printf("  sum of all steps' calls:                 %d calls (ratio %.2f)\n", sequential,
              wall / (unit * sequential));
  std::printf(
      "receipt saves per pass: %.0f, %.2f ms in all beside the calls (%.1f%% of the pass, %.3f ms "
      "each)\n",
      median(saveCounts), saved, 100.0 * saved / wall, saved / median(saveCounts));
  return 0;
}
