#include "state/staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "state/output_file.h"
#include "state/state_test_util.h"
#include "support/run.h"

namespace velmora::state {
namespace {

using testutil::IsRoot;
using testutil::ListDir;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

// Whether another open of path can take its lock at once.
bool LockableElsewhere(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(StagingFile, FreshNameLockedWhileOpenAndSweptOnceClosed) {
  TempDir dir;
  std::string a, b;
  int sa = -1, sb = -1;
  int fa = CreateStagingFile(dir.path(), ".velmora.new-", a, sa);
  int fb = CreateStagingFile(dir.path(), ".velmora.new-", b, sb);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  EXPECT_NE(a, b);
  EXPECT_TRUE(IsStagingName(BaseName(a), ".velmora.new-")) << a;
  EXPECT_EQ(testutil::ModeOf(a) & 077, 0);

  // Open, it is held: neither another open nor a sweep can have it.
  EXPECT_FALSE(LockableElsewhere(a));
  SweepStaleStagingFiles(dir.path(), ".velmora.new-");
  EXPECT_EQ(ListDir(dir.path()).size(), 2u);

  // The process that made b is gone (its descriptor closed): the next sweep
  // removes b and keeps a.
  ::close(fb);
  SweepStaleStagingFiles(dir.path(), ".velmora.new-");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{BaseName(a)});
  ::close(fa);
  base::UntrackTempFile(sa);
  base::UntrackTempFile(sb);

  // A directory that is missing makes the creation fail with its reason,
  // and tracks nothing.
  std::string none;
  int slot = 0;
  EXPECT_EQ(CreateStagingFile(dir / "missing", ".x-", none, slot), -ENOENT);
  EXPECT_EQ(slot, -1);
}

// Only unheld regular files of this user with a staging name of the prefix
// go; everything else in the directory stays.
TEST(StagingFile, SweepRemovesOnlyUnheldFilesOfItsPrefix) {
  TempDir dir;
  const std::string p = ".velmora.new-";
  struct Entry {
    std::string name;
    enum { kFile, kHeld, kLink, kDir, kOtherUser } kind;
    bool removed;
  } entries[] = {
      {p + "Ab3dEf1234", Entry::kFile, true},
      {p + "Ab3dEf", Entry::kFile, true},  // the six characters of older releases
      {p + "HeLd567890", Entry::kHeld, false},
      {"velmora.new", Entry::kFile, false},
      {p + "short", Entry::kFile, false},
      {p + "Ab3dEf12345", Entry::kFile, false},
      {p + "Ab3d-f1234", Entry::kFile, false},
      {".velmora.bak-Ab3dEf1234", Entry::kFile, false},
      {p + "LiNk567890", Entry::kLink, false},
      {p + "DiR4567890", Entry::kDir, false},
      {p + "OtHer67890", Entry::kOtherUser, false},
  };
  WriteFile(dir / "link-target", "kept");
  std::vector<int> held;
  std::vector<std::string> kept = {"link-target"};
  for (const auto& e : entries) {
    const std::string path = dir / e.name;
    switch (e.kind) {
      case Entry::kFile:
      case Entry::kHeld:
        WriteFile(path, "stale");
        break;
      case Entry::kLink:
        ASSERT_EQ(::symlink((dir / "link-target").c_str(), path.c_str()), 0);
        break;
      case Entry::kDir:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        break;
      case Entry::kOtherUser:
        if (!IsRoot()) continue;
        WriteFile(path, "someone else's");
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        break;
    }
    if (e.kind == Entry::kHeld) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      held.push_back(fd);
    }
    if (!e.removed) kept.push_back(e.name);
  }
  SweepStaleStagingFiles(dir.path(), p);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(ListDir(dir.path()), kept);
  EXPECT_EQ(velmora::testing::ReadFile(dir / "link-target"), "kept");
  for (int fd : held) ::close(fd);

  // A directory that cannot be read is left as it is.
  SweepStaleStagingFiles(dir / "missing", p);
}

// A staged output goes through the same rules on both roads: what a dead
// run left under the prefix beside the target goes, what a running one
// holds stays, and the staged file itself is locked while it is written.
TEST(StagingFile, OutputFilesSweepTheirPrefixAndHoldTheirOwnFile) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    TempDir dir;
    const std::string p = ".velmora-download-";
    WriteFile(dir / (p + "Ab3dEf1234"), "left by a killed run");
    WriteFile(dir / (p + "HeLd567890"), "still written");
    int heldFd = ::open((dir / (p + "HeLd567890")).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(heldFd, LOCK_EX), 0);

    OutputFileOptions opts;
    opts.tempPrefix = p;
    opts.allowUnnamed = unnamed;
    bool sawOwnLocked = false;
    ASSERT_TRUE(WriteOutputFile(
        dir / "out.bin",
        [&](std::ostream& out) -> Status {
          for (const auto& n : ListDir(dir.path())) {
            if (n != p + "HeLd567890" && IsStagingName(n, p)) {
              sawOwnLocked = !LockableElsewhere(dir / n);
            }
          }
          out << "content";
          return Ok();
        },
        opts));
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{p + "HeLd567890", "out.bin"}));
    // The unnamed road has no name to look at until the content is whole.
    if (!unnamed) {
      EXPECT_TRUE(sawOwnLocked);
    }
    ::close(heldFd);
  }
}

}  // namespace
}  // namespace velmora::state
