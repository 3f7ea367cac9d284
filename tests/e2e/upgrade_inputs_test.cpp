// `velmora upgrade` from local inputs that never end or are too large, and
// an upgrade that runs out of memory: none of them changes the executable or
// leaves a backup or staging file behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "e2e/support/upgrade_sandbox.h"
#include "support/run.h"
#include "upgrade/settings.h"

namespace velmora::testing {
namespace {

// Room for what is read below its cap; an input read without end runs out
// long before, and fails another way.
constexpr const char* kRoomForTheCap = "ulimit -v 1600000";

TEST(UpgradeInputs, EndlessOrOversizedLocalInputsStopAtTheirCaps) {
  UpgradeSandbox box;
  ASSERT_EQ(box.tar_status, 0);
  // Sparse files just over and at the caps.
  const std::string overArchive = box.tmp / "over.tar.gz";
  const std::string overBundle = box.tmp / "over.slsa";
  const std::string fullBundle = box.tmp / "full.slsa";
  for (const auto& [path, size] :
       {std::pair{overArchive, "536870913"}, std::pair{overBundle, "16777217"},
        std::pair{fullBundle, "16777216"}}) {
    WriteFile(path, "");
    ASSERT_EQ(std::system(("truncate -s " + std::string(size) + " " + ShellQuote(path)).c_str()),
              0);
  }
  // Endless archives are read up to a cap lowered to 4 MiB: reading 512 MiB
  // of them takes seconds.
  const UpgradeSandbox::Env lowered = {{"VELMORA_TEST_MAX_ARCHIVE_BYTES", "4194304"}};
  struct Case {
    std::string tarball, bundle;
    UpgradeSandbox::Env env;
    std::string err;
  } cases[] = {
      {overArchive,
       "",
       {},
       "Upgrade failed: failed to read local tarball " + overArchive +
           ": the download exceeds the limit of 512 MiB\n"},
      {"/dev/zero", "", lowered,
       "Upgrade failed: failed to read local tarball /dev/zero: the download exceeds the limit "
       "of 4 MiB\n"},
      {"/dev/zero", box.tarball, lowered,
       "Upgrade failed: failed to read local tarball /dev/zero: the download exceeds the limit "
       "of 4 MiB\n"},
      {box.tarball,
       "/dev/zero",
       {},
       "Upgrade failed: failed to read local provenance bundle /dev/zero: the download exceeds "
       "the limit of 16 MiB\n"},
      {box.tarball,
       overBundle,
       {},
       "Upgrade failed: failed to read local provenance bundle " + overBundle +
           ": the download exceeds the limit of 16 MiB\n"},
      // A bundle at the cap is read whole, and goes on to be verified.
      {box.tarball,
       fullBundle,
       {},
       "Upgrade failed: SLSA provenance verification failed for local tarball: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tarball + " " + c.bundle);
    if (!c.env.empty() && !upgrade::TestSeamsEnabled()) continue;
    std::vector<std::string> args = {"upgrade", "--yes", "--local-cli-tarball", c.tarball};
    if (!c.bundle.empty()) args.insert(args.end(), {"--local-bundle", c.bundle});
    const auto start = std::chrono::steady_clock::now();
    auto r = box.Run(args, c.env, kRoomForTheCap);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(ReadFile(box.exe), box.original);
    EXPECT_EQ(box.BinEntries(), std::vector<std::string>{"velmora"});
    EXPECT_EQ(UpgradeSandbox::Entries(box.tmp / "tmp"), std::vector<std::string>{});
  }
}

// Memory that runs out while the archive is read, after the backup was
// made: the executable is as it was and the backup is gone, on both staging
// roads.
TEST(UpgradeInputs, OutOfMemoryLeavesTheExecutableAndNoBackup) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    UpgradeSandbox box;
    UpgradeSandbox::Env env;
    if (named) env["VELMORA_TEST_NO_TMPFILE"] = "1";
    auto r =
        box.Run({"upgrade", "--yes", "--local-cli-tarball", "/dev/zero"}, env, "ulimit -v 200000");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "Error: out of memory\n");
    EXPECT_NE(r.out.find("Creating backup: " + box.exe + ".bak\n"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(box.exe), box.original);
    EXPECT_EQ(box.BinEntries(), std::vector<std::string>{"velmora"});
  }
}

}  // namespace
}  // namespace velmora::testing
