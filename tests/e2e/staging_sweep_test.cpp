// Staging files that a process killed with SIGKILL left behind (on the road
// of file systems without unnamed temporary files) are removed by the next
// download or upgrade into their directory; a file some running process
// holds, one waiting for its rename included, and files of other names,
// stay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/memory_test_util.h"
#include "e2e/support/upgrade_sandbox.h"
#include "fakes/release_service.h"
#include "standin/launch.h"
#include "support/background.h"
#include "support/run.h"
#include "upgrade/settings.h"

namespace velmora::testing {
namespace {

// A file that a running process (this one) holds, as a staging file in use is.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path) {
    WriteFile(path, "still being written");
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
  }
  ~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(StagingSweep, AKilledDownloadsFileGoesWithTheNextDownload) {
  constexpr const char* kBig = "7d3f1a2b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
  standin::StandInOptions o;
  o.extraArgs = {"--synth-memory", std::string(kBig) + ":2621440"};
  standin::StandInOptions paused = o;
  // The metadata and one frame, then the stream waits.
  paused.scenario = R"({"methods": {"velmora.v1.MemoryService/GetMemoryContent":
                        {"pause_after": 2}}})";
  standin::StandIn stalled(paused), server(o);
  ASSERT_TRUE(stalled.ok()) << stalled.error();
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir home, dir, logs;
  const std::string prefix = ".velmora-download-";

  BackgroundProgram get({BuiltProgram("velmora"), "memory", "get", kBig, "-o", dir / "a.bin"},
                        {{"VELMORA_HOME_DIR", home.path()},
                         {"VELMORA_SERVER_URL", stalled.url("http")},
                         {"VELMORA_API_KEY", "k"},
                         {"VELMORA_PROFILE", std::nullopt},
                         {"VELMORA_TEST_NO_TMPFILE", "1"}},
                        logs.path());
  ASSERT_TRUE(WaitUntil([&] { return !FilesWithPrefix(dir.path(), prefix).empty(); }));
  std::chrono::milliseconds took{};
  EXPECT_EQ(get.Signal({SIGKILL}, &took), 128 + SIGKILL);
  const auto left = FilesWithPrefix(dir.path(), prefix);
  ASSERT_EQ(left.size(), 1u);

  HeldFile held(dir / (prefix + "HeLd567890"));
  ASSERT_TRUE(held.locked());
  WriteFile(dir / (prefix + "notours"), "another name");

  MemoryRun run{.server = server.url("http")};
  for (const char* road : {"", "1"}) {
    SCOPED_TRACE(*road ? "named" : "unnamed");
    WriteFile(dir / left[0], "left by the killed run");
    auto r = run.Run(
        {"memory", "get", kBig, "-o", dir / "b.bin"}, "",
        {{"VELMORA_TEST_NO_TMPFILE", *road ? std::optional<std::string>(road) : std::nullopt}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Sorted(UpgradeSandbox::Entries(dir.path())),
              Sorted({prefix + "HeLd567890", prefix + "notours", "b.bin"}));
  }
}

// A download that is whole and waits for its rename (delayed here through the
// test seam) still holds its staging file: another download into the same
// directory, which sweeps it, leaves it, and both files end whole, on both
// roads.
TEST(StagingSweep, ADownloadWaitingForItsRenameIsLeftByTheNextOnesSweep) {
  if (!upgrade::TestSeamsEnabled()) GTEST_SKIP() << "built without the test seams";
  constexpr const char* kBig = "7d3f1a2b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
  constexpr size_t kSize = 2621440;
  standin::StandIn server({.extraArgs = {"--synth-memory", std::string(kBig) + ":2621440"}});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string prefix = ".velmora-download-";
  MemoryRun run{.server = server.url("http")};
  for (const char* road : {"", "1"}) {
    SCOPED_TRACE(*road ? "named" : "unnamed");
    const std::optional<std::string> noTmpfile =
        *road ? std::optional<std::string>(road) : std::nullopt;
    TempDir dir, logs;
    BackgroundProgram first({BuiltProgram("velmora"), "memory", "get", kBig, "-o", dir / "a.bin"},
                            {{"VELMORA_HOME_DIR", run.home.path()},
                             {"VELMORA_SERVER_URL", server.url("http")},
                             {"VELMORA_API_KEY", "k"},
                             {"VELMORA_PROFILE", std::nullopt},
                             {"VELMORA_TEST_NO_TMPFILE", noTmpfile},
                             {"VELMORA_TEST_STAGING_RENAME_DELAY_MS", "5000"}},
                            logs.path());
    // Whole under its staging name: it waits for its rename.
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& name : FilesWithPrefix(dir.path(), prefix)) {
        if (ReadFile(dir / name).size() == kSize) return true;
      }
      return false;
    })) << first.Err();
    auto second = run.Run({"memory", "get", kBig, "-o", dir / "b.bin"}, "",
                          {{"VELMORA_TEST_NO_TMPFILE", noTmpfile}});
    EXPECT_EQ(second.status, 0) << second.err;
    ASSERT_TRUE(first.Alive()) << "the second download outlasted the first's wait";
    EXPECT_EQ(first.Wait(), 0) << first.Err();
    EXPECT_EQ(Sorted(UpgradeSandbox::Entries(dir.path())), Sorted({"a.bin", "b.bin"}));
    const std::string a = ReadFile(dir / "a.bin");
    EXPECT_EQ(a.size(), kSize);
    EXPECT_TRUE(a == ReadFile(dir / "b.bin"));
  }
}

TEST(StagingSweep, AKilledUpgradesFilesGoWithTheNextUpgrade) {
  if (!upgrade::TestSeamsEnabled()) GTEST_SKIP() << "built without the test seams";
  UpgradeSandbox box;
  ASSERT_EQ(box.tar_status, 0);
  // The same release twice: from a service that never sends the archive,
  // then from one that does.
  fakes::ReleaseService stalled, svc;
  for (auto* s : {&stalled, &svc}) {
    s->Add("latest", UpgradeSandbox::kAsset,
           {.version = "v99.0.0", .archive = ReadFile(box.tarball), .bundle = "{}"});
  }
  stalled.SetArchiveMode(fakes::ReleaseService::Mode::kSilent);
  auto env = box.Variables(
      {{"VELMORA_TEST_RELEASE_SERVICE_URL", stalled.URL()}, {"VELMORA_TEST_NO_TMPFILE", "1"}});

  // Killed while its download waits: the download's named file stays in the
  // temporary directory, the backup beside the executable.
  TempDir logs;
  BackgroundProgram up({box.exe, "upgrade", "--yes"}, env, logs.path());
  const std::string tmpDir = box.tmp / "tmp";
  ASSERT_TRUE(WaitUntil([&] { return !FilesWithPrefix(tmpDir, "velmora-download-").empty(); }))
      << up.Out() << up.Err();
  std::chrono::milliseconds took{};
  EXPECT_EQ(up.Signal({SIGKILL}, &took), 128 + SIGKILL);
  ASSERT_EQ(FilesWithPrefix(tmpDir, "velmora-download-").size(), 1u);

  // What a run killed while it wrote the new executable or the backup
  // leaves, one beside the executable still in use by a running process,
  // and the fixed name of an older release.
  WriteFile(box.tmp / "bin/.velmora.new-Ab3dEf1234", "half an executable");
  WriteFile(box.tmp / "bin/.velmora.bak-Ab3dEf", "half a backup");
  HeldFile held(box.tmp / "bin/.velmora.new-HeLd567890");
  ASSERT_TRUE(held.locked());
  WriteFile(box.tmp / "bin/velmora.new", "an older release's");

  // The next upgrade sweeps both directories, whatever its own end (here a
  // bundle that cannot be verified).
  env["VELMORA_TEST_RELEASE_SERVICE_URL"] = svc.URL();
  RunOptions again{.env = env};
  auto r =
      RunProcess({"/usr/bin/timeout", "-s", "KILL", "120", box.exe, "upgrade", "--yes"}, again);
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_EQ(ReadFile(box.exe), box.original);
  EXPECT_EQ(box.BinEntries(),
            (std::vector<std::string>{".velmora.new-HeLd567890", "velmora", "velmora.new"}));
  EXPECT_EQ(ReadFile(box.tmp / "bin/velmora.new"), "an older release's");
  EXPECT_EQ(UpgradeSandbox::Entries(tmpDir), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::testing
