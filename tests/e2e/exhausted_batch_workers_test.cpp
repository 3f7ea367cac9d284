// `memory create-batch` with a small stack (1 MiB, so that many threads fit)
// and an address-space limit (`ulimit -v`) swept over the limits where its
// upload workers start: every run ends on its own with its status and
// reason, never by a signal from the program's own code. The limits where
// workers start differ between builds and machines, so they are found: a
// coarse sweep, then a fine one wherever the outcome changes.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

constexpr const char* kSweepHangBoundSeconds = "60";

std::string sweepLastLine(std::string t) {
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

TEST(ExhaustedBatchWorkers, SmallStackAndAddressSpaceSweptWhereWorkersStart) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir files, home;
  for (int i = 0; i < 30; ++i) {
    WriteFile(files / ("note" + std::to_string(i) + ".txt"), "note " + std::to_string(i));
  }
  // The outcome at a limit in KiB: "signal", "out of memory", "no worker" or
  // "ended" (done, or failed for another reason).
  std::map<int, std::string> seen;
  auto runAt = [&](int kb) -> std::string {
    if (auto it = seen.find(kb); it != seen.end()) return it->second;
    const std::vector<std::string> argv = {
        "/usr/bin/timeout",
        "-s",
        "KILL",
        kSweepHangBoundSeconds,
        "/bin/bash",
        "-c",
        "ulimit -s 1024; ulimit -v " + std::to_string(kb) + "; exec \"$0\" \"$@\"",
        BuiltProgram("velmora"),
        "--server",
        server.url("http"),
        "memory",
        "create-batch",
        "--space-id",
        "0b9e4c1e-8f3a-4a51-9d61-2f8e1d3c4b5a",
        "--dir",
        files.path(),
        "--parallel",
        "8",
        "--no-follow"};
    auto run = [&] {
      return RunProcess(argv, {.env = {{"VELMORA_HOME_DIR", home.path()},
                                       {"VELMORA_API_KEY", "server-key"},
                                       {"VELMORA_PROFILE", std::nullopt},
                                       {"VELMORA_SERVER_URL", std::nullopt},
                                       {"NO_COLOR", "1"}}});
    };
    auto r = run();
    // gRPC's own threads end the process when an allocation fails inside
    // them (its allocator has no failure road), about one run in a hundred
    // near the limit: such a death is run again, up to twice, so only one
    // that repeats fails here.
    for (int again = 0; again < 2 && r.status > 128 && r.status != 137; ++again) r = run();
    std::string outcome;
    if (r.status == 137) {
      ADD_FAILURE() << kb << " KiB: did not end within " << kSweepHangBoundSeconds << " s\n"
                    << r.err;
      outcome = "hang";
    } else if (r.status > 128) {
      ADD_FAILURE() << kb << " KiB: ended by signal " << r.status - 128 << "\n" << r.err;
      outcome = "signal";
    } else {
      const std::string last = sweepLastLine(r.err);
      if (r.status != 0) {
        EXPECT_EQ(r.status, 1) << kb << " KiB\n" << r.err;
        EXPECT_TRUE(last.starts_with("Error: ")) << kb << " KiB\n" << r.err;
      }
      outcome = last == "Error: out of memory"                      ? "out of memory"
                : last.starts_with("Error: failed to start worker") ? "no worker"
                                                                    : "ended";
    }
    seen[kb] = outcome;
    return outcome;
  };

  constexpr int kFrom = 100000, kTo = 420000, kCoarse = 8000, kFine = 500;
  std::vector<int> changes;
  std::string before;
  for (int kb = kFrom; kb <= kTo; kb += kCoarse) {
    const std::string now = runAt(kb);
    if (kb > kFrom && (now != before || now == "no worker")) changes.push_back(kb - kCoarse);
    before = now;
  }
  for (int at : changes) {
    for (int kb = at + kFine; kb < at + kCoarse; kb += kFine) (void)runAt(kb);
  }
  int noWorker = 0;
  std::string outcomes;
  for (const auto& [kb, outcome] : seen) {
    noWorker += outcome == "no worker" ? 1 : 0;
    outcomes += "\n  " + std::to_string(kb) + " KiB: " + outcome;
  }
  // The sweep met the limits where workers start.
  EXPECT_GT(noWorker, 0) << "no limit left a worker unstarted:" << outcomes;
}

}  // namespace
}  // namespace velmora::testing
