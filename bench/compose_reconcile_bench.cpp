// The upgrade's compose reconcilers on Compose files of 100, 1,000 and
// 10,000 lines: time per file and per line, and the most memory held at once
// by the process's own allocations during one reconciliation (libyaml's own
// parser buffers, a few fixed blocks, are not in it). Linear growth shows as
// a flat time per line and flat peak bytes per line across the three sizes.
//
//   build/compose_reconcile_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "install/compose_editor.h"
#include "install/compose_reconcile.h"

namespace {

std::atomic<std::size_t> live{0}, peak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  std::size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using namespace velmora::install;

std::string legacyCompose() {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/install/testdata/compose-legacy.yml");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An older release's file grown to about `lines` lines: half of the growth
// as services of the user's own, half as entries of the server environment.
std::string composeOf(int lines) {
  std::string base = legacyCompose();
  int baseLines = 0;
  for (char c : base) baseLines += c == '\n';
  int grow = std::max(0, lines - baseLines);
  std::string services, env;
  int serviceLines = 0;
  for (int i = 0; serviceLines + 10 <= grow / 2; ++i, serviceLines += 10) {
    services += "  worker" + std::to_string(i) + ":\n    image: example/worker:1\n" +
                "    container_name: worker-" + std::to_string(i) + "\n    environment:\n" +
                "      MODE: batch\n      LEVEL: \"3\"\n    volumes:\n      - ./w" +
                std::to_string(i) + ":/data\n    restart: unless-stopped\n\n";
  }
  for (int i = 0; i < grow - serviceLines; ++i) {
    env += "      USER_SETTING_" + std::to_string(i) + ": value-" + std::to_string(i) + "\n";
  }
  base.insert(base.find("  server:\n"), services);
  std::string anchor = "      DB_PASSWORD: ${DB_PASSWORD}\n";
  base.insert(base.find(anchor) + anchor.size(), env);
  return base;
}

template <typename F>
void run(benchmark::State& state, F reconcile) {
  std::string text = composeOf(static_cast<int>(state.range(0)));
  auto lines = static_cast<int64_t>(composeLines(text).size());
  std::size_t worst = 0;
  for (auto _ : state) {
    std::size_t before = live.load();
    peak.store(before);
    benchmark::DoNotOptimize(reconcile(text));
    worst = std::max(worst, peak.load() - before);
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["peak_bytes_per_line"] = static_cast<double>(worst) / static_cast<double>(lines);
}

void BM_Environment(benchmark::State& state) {
  auto managed = templateManagedServerSettings();
  run(state,
      [&](const std::string& t) { return reconcileServerSettings(t, *managed).merged.size(); });
}

void BM_Scratch(benchmark::State& state) {
  run(state, [](const std::string& t) { return reconcileComposeScratch(t, "").content.size(); });
}

void BM_Healthcheck(benchmark::State& state) {
  run(state, [](const std::string& t) { return findServerHealthcheckTest(composeLines(t)); });
}

BENCHMARK(BM_Environment)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scratch)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Healthcheck)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
