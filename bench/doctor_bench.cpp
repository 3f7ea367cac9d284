// `velmora doctor llm` against the fake model provider: wall time with 200 ms
// of latency on every answer, beside ceil(requests / concurrency) x 200 ms
// for its two phases (fingerprint: 4 in flight; probes: 6 workers), and
// against a port that accepts and never answers with the default time limit.
//
//   build/doctor_bench [velmora-binary]    (also run by `make bench`)
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/fakes/fake_provider.h"

namespace {

double runSeconds(const std::string& cmd) {
  auto start = std::chrono::steady_clock::now();
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) std::printf("  (exit status %d)\n", WEXITSTATUS(rc));
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string velmora = std::string(VELMORA_TEST_BIN_DIR) + "/velmora";
  if (argc > 1 && std::string(argv[1]).rfind("--", 0) != 0) velmora = argv[1];
  setenv("VELMORA_HOME_DIR", "/tmp/velmora-doctor-bench-home", 1);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(v);

  {
    velmora::fakes::FakeProvider fake({.defaultDelayMs = 200});
    const std::string url = fake.url("/openai/v1/chat/completions");
    double fpOnly = runSeconds(velmora + " doctor llm '" + url + "' --max-probe 0");
    size_t fpRequests = fake.Requests().size();
    double whole = runSeconds(velmora + " doctor llm '" + url + "' --verbose");
    size_t all = fake.Requests().size() - fpRequests;
    size_t probeRequests = all - fpRequests;
    double fpIdeal = 0.2 * double((fpRequests + 3) / 4);
    // Each probed candidate asks its routes one after another, so the probe
    // phase is bounded by the longest candidate rather than the request count.
    double probeIdeal = 0.2 * double((probeRequests + 5) / 6);
    std::printf(
        "fingerprint only: %zu requests, %.2f s; ideal ceil(n/4) x 200 ms = %.2f s (%.2fx)\n",
        fpRequests, fpOnly, fpIdeal, fpOnly / fpIdeal);
    std::printf(
        "whole run: %zu requests (%zu probe), %.2f s; ideal %.2f s + %.2f s = %.2f s "
        "(%.2fx); high-water %d in flight\n",
        all, probeRequests, whole, fpIdeal, probeIdeal, fpIdeal + probeIdeal,
        whole / (fpIdeal + probeIdeal), fake.HighWater());
  }
  {
    velmora::fakes::FakeProvider hole({.blackHole = true});
    double secs = runSeconds(velmora + " doctor llm '" + hole.url("/v1/chat/completions") + "'");
    std::printf("black-hole port, default --timeout 2s: %.2f s for %zu requests\n", secs,
                hole.Requests().size());
  }
  return 0;
}
