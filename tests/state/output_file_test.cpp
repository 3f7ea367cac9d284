#include "state/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/interrupt.h"
#include "state/staging.h"
#include "state/state_test_util.h"
#include "support/run.h"

namespace velmora::state {
namespace {

using testutil::ListDir;
using testutil::ModeOf;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

bool IsLink(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Regular files, new paths and links: what ends up where, and that nothing
// is left beside the target.
TEST(WriteOutputFile, RegularNewAndLinkedDestinations) {
  TempDir dir;
  // An existing file is replaced and keeps its mode.
  WriteFile(dir / "old.txt", "old");
  ::chmod((dir / "old.txt").c_str(), 0640);
  ASSERT_TRUE(WriteOutputFile(dir / "old.txt", "new"));
  EXPECT_EQ(ReadFile(dir / "old.txt"), "new");
  EXPECT_EQ(ModeOf(dir / "old.txt"), 0640);

  // A link stays a link; its target is replaced, relative targets included.
  ::mkdir((dir / "real").c_str(), 0700);
  WriteFile(dir / "real/target.txt", "before");
  ASSERT_EQ(::symlink("real/target.txt", (dir / "link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("link.txt", (dir / "link2.txt").c_str()), 0);
  ASSERT_TRUE(WriteOutputFile(dir / "link2.txt", "through two links"));
  EXPECT_TRUE(IsLink(dir / "link.txt"));
  EXPECT_TRUE(IsLink(dir / "link2.txt"));
  EXPECT_EQ(ReadFile(dir / "real/target.txt"), "through two links");

  // A dangling link's target is created.
  ASSERT_EQ(::symlink("real/fresh.txt", (dir / "dangling").c_str()), 0);
  ASSERT_TRUE(WriteOutputFile(dir / "dangling", "created"));
  EXPECT_TRUE(IsLink(dir / "dangling"));
  EXPECT_EQ(ReadFile(dir / "real/fresh.txt"), "created");

  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"dangling", "link.txt", "link2.txt", "old.txt", "real"}));
  EXPECT_EQ(ListDir(dir / "real"), (std::vector<std::string>{"fresh.txt", "target.txt"}));
}

// Devices and FIFOs are written where they are, never replaced.
TEST(WriteOutputFile, DevicesAndFifosAreWrittenInPlace) {
  ASSERT_TRUE(WriteOutputFile("/dev/null", "discarded"));
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  TempDir dir;
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = ReadFile(fifo); });
  ASSERT_TRUE(WriteOutputFile(fifo, "through the pipe"));
  reader.join();
  EXPECT_EQ(got, "through the pipe");
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"pipe"});

  // The refusal that downloads ask for.
  OutputFileOptions regular;
  regular.regularOnly = true;
  auto refused = WriteOutputFile("/dev/null", "x", regular);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "output destination must be a regular file");
}

// A descriptor's link (/dev/stdout, /dev/fd/N, /proc/self/fd/N) to a pipe,
// which has no path, is written where it leads, on both roads.
TEST(WriteOutputFile, ADescriptorsLinkToAPipeIsWrittenInPlace) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string fd = std::to_string(p[1]);
  ASSERT_TRUE(WriteOutputFile("/dev/fd/" + fd, "replaced "));
  auto appended = OpenOutputForAppend("/proc/self/fd/" + fd);
  ASSERT_TRUE(appended) << appended.error().message();
  ASSERT_EQ(::write(*appended, "appended", 8), 8);
  ::close(*appended);
  ::close(p[1]);
  EXPECT_EQ(ReadFile("/proc/self/fd/" + std::to_string(p[0])), "replaced appended");
  ::close(p[0]);
}

TEST(WriteOutputFile, ErrorsNameThePathThatFailed) {
  TempDir dir;
  auto missingDir = WriteOutputFile(dir / "no/such/file", "x");
  ASSERT_FALSE(missingDir);
  EXPECT_EQ(missingDir.error().message(), "create temporary file for " + dir / "no/such/file" +
                                              " in " + dir / "no/such" +
                                              ": no such file or directory");
  ::mkdir((dir / "d").c_str(), 0700);
  auto isDir = WriteOutputFile(dir / "d", "x");
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message(), "open " + dir / "d" + ": is a directory");
  // A failing producer leaves the old file and no temporary file.
  WriteFile(dir / "keep", "kept");
  auto failed = WriteOutputFile(dir / "keep", [](std::ostream& out) -> Status {
    out << "partial";
    return Fail("producer failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(ReadFile(dir / "keep"), "kept");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"d", "keep"}));
}

TEST(WriteOutputFile, NoReplaceNeverTouchesAnExistingName) {
  TempDir dir;
  OutputFileOptions opts;
  opts.noReplace = true;
  WriteFile(dir / ".bashrc", "mine");
  ASSERT_EQ(::symlink("elsewhere", (dir / "link").c_str()), 0);
  for (const char* name : {".bashrc", "link"}) {
    auto st = WriteOutputFile(dir / name, "server's", opts);
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(ErrOutputExists)) << name;
  }
  EXPECT_EQ(ReadFile(dir / ".bashrc"), "mine");
  EXPECT_FALSE(velmora::testing::PathExists(dir / "elsewhere"));
  ASSERT_TRUE(WriteOutputFile(dir / "fresh", "new", opts));
  EXPECT_EQ(ReadFile(dir / "fresh"), "new");
}

// Links in a sticky directory that others may write (as /tmp is), in every
// place of the path and on both roads (a file replaced, a log appended to):
// one that another user may have planted (owned by neither this process nor
// the directory's owner) is refused with its name, whatever it points at,
// and a dangling one creates nothing; every other link is followed.
TEST(WriteOutputFile, AnotherUsersLinkInAStickyDirectoryIsRefused) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root to give a link to another user";
  constexpr uid_t kOther = 65534;
  TempDir dir;
  auto makeDir = [&](const std::string& name, mode_t mode, uid_t owner) {
    ASSERT_EQ(::mkdir((dir / name).c_str(), 0700), 0);
    ASSERT_EQ(::chmod((dir / name).c_str(), mode), 0);
    ASSERT_EQ(::chown((dir / name).c_str(), owner, owner), 0);
  };
  makeDir("secret", 0700, 0);
  makeDir("sticky", 01777, 0);
  makeDir("his-sticky", 01777, kOther);
  makeDir("open", 0777, 0);
  makeDir("sticky-closed", 01755, 0);
  auto link = [&](const std::string& target, const std::string& at, uid_t owner) {
    ASSERT_EQ(::symlink(target.c_str(), (dir / at).c_str()), 0) << at;
    ASSERT_EQ(::lchown((dir / at).c_str(), owner, owner), 0) << at;
  };
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string path;     // written, below dir
    std::string refused;  // the link named in the refusal, below dir; "" when followed
    std::string target;   // where the content lands when followed
  } cases[] = {
      {"another user's link to a root-only file",
       [&] { link(dir / "secret/file", "sticky/a", kOther); }, "sticky/a", "sticky/a", ""},
      {"another user's dangling link", [&] { link(dir / "secret/new", "sticky/b", kOther); },
       "sticky/b", "sticky/b", ""},
      {"another user's relative link", [&] { link("../secret/file", "sticky/c", kOther); },
       "sticky/c", "sticky/c", ""},
      {"another user's link to a directory on the way",
       [&] { link(dir / "secret", "sticky/d", kOther); }, "sticky/d/file", "sticky/d", ""},
      {"the caller's own link on the way to another user's",
       [&] {
         link(dir / "sticky/e2", "sticky/e1", 0);
         link(dir / "secret/file", "sticky/e2", kOther);
       },
       "sticky/e1", "sticky/e2", ""},
      {"the caller's own link", [&] { link(dir / "secret/mine", "sticky/f", 0); }, "sticky/f", "",
       "secret/mine"},
      {"a link of the directory's owner", [&] { link(dir / "secret/his", "his-sticky/g", kOther); },
       "his-sticky/g", "", "secret/his"},
      {"another user's link where others may write but nothing is sticky",
       [&] { link(dir / "secret/open", "open/h", kOther); }, "open/h", "", "secret/open"},
      {"another user's link where the sticky directory is closed to others",
       [&] { link(dir / "secret/closed", "sticky-closed/i", kOther); }, "sticky-closed/i", "",
       "secret/closed"},
  };
  for (bool append : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(append ? "appended: " : "replaced: ") + c.name);
      WriteFile(dir / "secret/file", "root's own");
      for (const char* made :
           {"secret/new", "secret/mine", "secret/his", "secret/open", "secret/closed"}) {
        ::unlink((dir / made).c_str());
      }
      std::error_code ec;
      for (const char* d : {"sticky", "his-sticky", "open", "sticky-closed"}) {
        for (const auto& e : std::filesystem::directory_iterator(dir / d)) {
          std::filesystem::remove(e.path(), ec);
        }
      }
      c.plant();
      const std::string path = dir / c.path;
      Status st;
      if (append) {
        auto fd = OpenOutputForAppend(path);
        if (fd) {
          EXPECT_EQ(::write(*fd, "appended", 8), 8);
          ::close(*fd);
        }
        st = fd ? Status() : std::unexpected(fd.error());
      } else {
        st = WriteOutputFile(path, "written");
      }
      if (!c.refused.empty()) {
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message().starts_with("refusing to follow symbolic link " +
                                                     dir / c.refused +
                                                     ": it is owned by uid "
                                                     "65534"))
            << st.error().message();
        EXPECT_EQ(ReadFile(dir / "secret/file"), "root's own");
        EXPECT_EQ(ListDir(dir / "secret"), std::vector<std::string>{"file"});
      } else {
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(ReadFile(dir / c.target), append ? "appended" : "written");
        EXPECT_TRUE(IsLink(path));
      }
    }
  }
}

// What another user can make instead of a link in a sticky directory that
// others may write: his FIFO, socket, device or file is refused with its
// name on both roads and left as it was; what the directory's owner has
// there is used, and a file of his that is replaced keeps none of its group
// or other permissions.
TEST(WriteOutputFile, AnotherUsersFileInAStickyDirectoryIsRefused) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root to give a file to another user";
  constexpr uid_t kOther = 65534;
  TempDir dir;
  for (const char* d : {"sticky", "his-sticky"}) {
    ASSERT_EQ(::mkdir((dir / d).c_str(), 0700), 0);
    ASSERT_EQ(::chmod((dir / d).c_str(), 01777), 0);
  }
  ASSERT_EQ(::chown((dir / "his-sticky").c_str(), kOther, kOther), 0);
  auto give = [&](const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0) << path;
  };
  struct Kind {
    std::string name, shown;
    std::function<bool(const std::string&)> make;
  } kinds[] = {
      {"fifo", "FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0622) == 0; }},
      {"socket", "socket",
       [](const std::string& p) {
         sockaddr_un sa{};
         sa.sun_family = AF_UNIX;
         std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", p.c_str());
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
         ::close(s);
         return bound;
       }},
      {"device", "device",
       [](const std::string& p) {
         return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
       }},
      {"file", "file",
       [](const std::string& p) {
         WriteFile(p, "his");
         return ::chmod(p.c_str(), 0666) == 0;
       }},
  };
  size_t made = 0;
  for (bool append : {false, true}) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(append ? "appended: " : "replaced: ") + k.name);
      const std::string path = dir / ("sticky/" + k.name + (append ? "-a" : "-r"));
      if (!k.make(path)) {
        ASSERT_EQ(k.name, "device") << strerror(errno);
        continue;  // no device nodes here
      }
      give(path);
      struct stat before {};
      ASSERT_EQ(::lstat(path.c_str(), &before), 0);
      Status st;
      if (append) {
        auto fd = OpenOutputForAppend(path);
        if (fd) ::close(*fd);
        st = fd ? Status() : std::unexpected(fd.error());
      } else {
        st = WriteOutputFile(path, "written");
      }
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "refusing to write to " + k.shown + " " + path +
                                          ": it is owned by uid 65534, in a sticky directory "
                                          "others may write, and neither by you nor by the "
                                          "directory's owner");
      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      if (k.name == "file") {
        EXPECT_EQ(ReadFile(path), "his");
      }
      ++made;
    }
  }
  EXPECT_EQ(ListDir(dir / "sticky").size(), made);

  // The directory's owner's file: used, and when replaced by root's, closed
  // to everyone else.
  const std::string his = dir / "his-sticky/file";
  WriteFile(his, "his ");
  ASSERT_EQ(::chmod(his.c_str(), 0666), 0);
  give(his);
  auto fd = OpenOutputForAppend(his);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_EQ(::write(*fd, "appended", 8), 8);
  ::close(*fd);
  EXPECT_EQ(ReadFile(his), "his appended");
  ASSERT_TRUE(WriteOutputFile(his, "replaced"));
  EXPECT_EQ(ReadFile(his), "replaced");
  EXPECT_EQ(ModeOf(his), 0600);
}

// A file with a second name, anywhere: never appended to, and replaced by a
// file that keeps none of its group or other permissions (the other name
// keeps the old file). Another user's file replaced by root's does not give
// its permissions either; the caller's own does.
TEST(WriteOutputFile, HardLinkedAndOthersFilesGiveNoPermissions) {
  TempDir dir;
  const std::string first = dir / "first", second = dir / "second";
  WriteFile(first, "shared");
  ASSERT_EQ(::chmod(first.c_str(), 0666), 0);
  ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
  auto fd = OpenOutputForAppend(second);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "refusing to append to file " + second + ": it has 2 hard links");
  ASSERT_TRUE(WriteOutputFile(second, "replaced"));
  EXPECT_EQ(ReadFile(second), "replaced");
  EXPECT_EQ(ModeOf(second), 0600);
  EXPECT_EQ(ReadFile(first), "shared");
  EXPECT_EQ(ModeOf(first), 0666);
  // With one name again, it is the caller's own and keeps its mode.
  ASSERT_EQ(::chmod(second.c_str(), 0664), 0);
  ASSERT_TRUE(WriteOutputFile(second, "again"));
  EXPECT_EQ(ModeOf(second), 0664);

  if (!testutil::IsRoot()) return;
  const std::string his = dir / "his";
  WriteFile(his, "his");
  ASSERT_EQ(::chown(his.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(his.c_str(), 04666), 0);
  ASSERT_TRUE(WriteOutputFile(his, "root's"));
  struct stat st {};
  ASSERT_EQ(::lstat(his.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// "." and ".." on the way, and a name that can only be a directory.
TEST(WriteOutputFile, DotsOnTheWayAndATrailingSeparator) {
  TempDir dir;
  ::mkdir((dir / "a").c_str(), 0700);
  ::mkdir((dir / "b").c_str(), 0700);
  ASSERT_TRUE(WriteOutputFile(dir / "a/./../b/out", "via dots"));
  EXPECT_EQ(ReadFile(dir / "b/out"), "via dots");
  auto trailing = WriteOutputFile(dir / "b/out/", "x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "open " + dir / "b/out/" + ": is a directory");
  auto fd = OpenOutputForAppend(dir / "a/../b/log");
  ASSERT_TRUE(fd) << fd.error().message();
  ::close(*fd);
  EXPECT_TRUE(velmora::testing::PathExists(dir / "b/log"));
}

// Memory that runs out while the content is produced fails the write like any
// other error: the temporary file goes, the destination stays as it was.
TEST(WriteOutputFile, ExhaustedMemoryRemovesTheTemporaryFile) {
  TempDir dir;
  const std::string dest = dir / "keep.bin";
  WriteFile(dest, "old bytes");
  OutputFileOptions opts;
  opts.tempPrefix = ".velmora-download-";
  auto st = WriteOutputFile(
      dest,
      [](std::ostream& out) -> Status {
        out << std::string(1 << 20, 'x');
        throw std::bad_alloc();
      },
      opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "out of memory");
  EXPECT_EQ(ReadFile(dest), "old bytes");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"keep.bin"});
}

// A staged file has no name while it is written where the file system offers
// unnamed files, and a fresh name of its own elsewhere; on both roads only a
// committed file appears, with the mode it was given whatever the umask, and
// one never committed or refused leaves nothing.
// The umask of a process with threads: new output files get their mode less
// the umask, which is read, never set, so the files other threads create
// meanwhile keep it too and the process never shows another.
TEST(WriteOutputFile, TheUmaskIsReadWhileThreadsRun) {
  TempDir dir;
  const mode_t old = ::umask(027);
  std::atomic<bool> stop{false};
  std::atomic<int> otherUmasks{0}, looseFiles{0}, looks{0};
  // One thread watches the process's umask, another makes files of its own.
  std::thread watcher([&] {
    while (!stop.load()) {
      const std::string status = ReadFile("/proc/self/status");
      const std::string_view want = "\nUmask:\t0027\n";
      const auto at = status.find("\nUmask:");
      if (at != std::string::npos && status.compare(at, want.size(), want) != 0) ++otherUmasks;
      ++looks;
    }
  });
  std::thread maker([&, n = 0]() mutable {
    while (!stop.load()) {
      const std::string p = dir / ("own-" + std::to_string(n++ % 64));
      (void)::unlink(p.c_str());
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0640) ++looseFiles;
      ::close(fd);
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  int written = 0;
  bool modesRight = true;
  while (std::chrono::steady_clock::now() < until || looks.load() < 100) {
    const std::string p = dir / ("out-" + std::to_string(written++ % 64));
    (void)::unlink(p.c_str());
    OutputFileOptions opts;
    opts.newFileMode = 0666;
    if (!WriteOutputFile(p, "x", opts) || ModeOf(p) != 0640) modesRight = false;
    if (std::chrono::steady_clock::now() > until + std::chrono::seconds(10)) break;
  }
  stop = true;
  watcher.join();
  maker.join();
  ::umask(old);
  EXPECT_TRUE(modesRight);
  EXPECT_EQ(otherUmasks.load(), 0)
      << "of " << looks.load() << " looks, over " << written << " files written";
  EXPECT_EQ(looseFiles.load(), 0);
}

TEST(StagedFile, OnlyACommittedFileAppears) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    TempDir dir;
    const std::string dest = dir / "dest";
    WriteFile(dest, "old");
    const mode_t umask = ::umask(077);
    {
      auto f = StagedFile::Create(dir.path(), ".stage-", unnamed, dest);
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->Unnamed(), unnamed);
      auto during = ListDir(dir.path());
      if (unnamed) {
        EXPECT_EQ(during, std::vector<std::string>{"dest"});
        EXPECT_EQ(f->Name(), dest);
      } else {
        ASSERT_EQ(during.size(), 2u);
        EXPECT_TRUE(during[0].starts_with(".stage-")) << during[0];
        EXPECT_EQ(f->Name(), dir / during[0]);
      }
      ASSERT_EQ(::write(f->fd(), "new", 3), 3);
      ASSERT_TRUE(f->SetMode(0751));
      ASSERT_TRUE(f->Commit(dest));
    }
    ::umask(umask);
    EXPECT_EQ(ReadFile(dest), "new");
    EXPECT_EQ(ModeOf(dest), 0751);

    {
      auto dropped = StagedFile::Create(dir.path(), ".stage-", unnamed, dest);
      ASSERT_TRUE(dropped);
      ASSERT_EQ(::write(dropped->fd(), "lost", 4), 4);
      auto refused = StagedFile::Create(dir.path(), ".stage-", unnamed, dest);
      ASSERT_TRUE(refused);
      auto st = refused->Commit(dest, /*noReplace=*/true);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrOutputExists));
      EXPECT_EQ(st.error().message(), dest + ": file already exists");
    }
    EXPECT_EQ(ReadFile(dest), "new");
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"dest"});
  }
}

// A staged file is held until it has its final name: a sweep of the
// directory while its rename waits leaves it, on both roads.
TEST(StagedFile, ASweepDuringTheRenameLeavesIt) {
  const base::EnvLookup seams = [](const char*) { return std::string("1"); };
  if (StagingRenameDelay(seams).count() == 0) GTEST_SKIP() << "built without the test seams";
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    TempDir dir;
    const std::string dest = dir / "dest";
    auto f = StagedFile::Create(dir.path(), ".stage-", unnamed, dest);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(::write(f->fd(), "whole", 5), 5);
    f->DelayRename(std::chrono::milliseconds(400));
    Status committed;
    std::atomic<bool> done{false};
    std::thread commit([&] {
      committed = f->Commit(dest);
      done = true;
    });
    // Until the rename, the file has its staging name and is swept at will.
    bool swept = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until) {
      const auto names = ListDir(dir.path());
      if (names.size() == 1 && names[0].starts_with(".stage-")) {
        SweepStaleStagingFiles(dir.path(), ".stage-");
        swept = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    commit.join();
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_TRUE(swept);
    EXPECT_EQ(ReadFile(dest), "whole");
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"dest"});
  }
}

// A file that has a name while it is staged is removed when the process is
// about to die of a second signal (in a child here, which the removal
// leaves for dead); a committed one stays.
TEST(StagedFile, ANamedOneGoesWhenTheProcessDiesOfASecondSignal) {
  TempDir dir;
  auto kept = StagedFile::Create(dir.path(), ".stage-", false, dir / "kept");
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->Commit(dir / "kept"));
  auto staged = StagedFile::Create(dir.path(), ".stage-", false, dir / "dest");
  ASSERT_TRUE(staged);
  ASSERT_EQ(ListDir(dir.path()).size(), 2u);
  pid_t pid = ::fork();
  if (pid == 0) {
    base::RemoveTempFiles();
    ::_exit(0);
  }
  ASSERT_EQ(testing::ReapChild(pid, "the forked child"), 0);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"kept"});
}

// A second signal taken by one thread while another is making a staging
// file under a reserved name: the removal waits for the outcome, so a file
// made under the name goes, and a name whose file could not be made (one
// that belongs to somebody else) is left alone. In a child, which the
// removal leaves for dead.
TEST(StagedFile, ASecondSignalWaitsForAFileBeingMade) {
  struct Case {
    const char* name;
    bool made;  // the creation succeeds, or finds the name taken
  } cases[] = {{"made", true}, {"taken", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / ".stage-reserved";
    if (!c.made) WriteFile(path, "somebody else's");
    pid_t pid = ::fork();
    if (pid == 0) {
      std::atomic<bool> reserved{false};
      std::thread maker([&] {
        base::InterruptHold hold;
        const int slot = base::ReserveTempFile(path.c_str());
        reserved = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
          base::ConfirmTempFile(slot);
        } else {
          base::ReleaseTempFile(slot);
        }
      });
      while (!reserved) std::this_thread::yield();
      base::RemoveTempFiles();
      maker.join();
      ::_exit(0);
    }
    ASSERT_EQ(testing::ReapChild(pid, "the forked child"), 0);
    if (c.made) {
      EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{});
    } else {
      EXPECT_EQ(ReadFile(path), "somebody else's");
    }
  }
}

}  // namespace
}  // namespace velmora::state
