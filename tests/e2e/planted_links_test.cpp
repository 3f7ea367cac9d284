// Output files named on the command line (-o, -O, -D, --log-file) when another
// user (uid 65534) has put something under that name in a sticky directory
// everyone may write, as /tmp is.
//
// A symbolic link of his is refused with a message naming it, and what it
// points at, a root-only file or the caller's own, is left as it was; a
// dangling one creates nothing. A link of the caller's own there is
// followed.
//
// His FIFO, socket or file there is refused with a message naming it, and
// receives nothing; a hard link he made to a file of the directory's owner
// is never appended to, and a file put in its place keeps none of its group
// or other permissions. The caller's own FIFO there is written in place and
// his own file replaced, keeping its mode, or appended to.
//
// This holds for root, for root acting for a sudo caller and for a plain
// user, whatever the kernel's fs.protected_* settings say (read here, never
// changed).
//
// The plain user and the sudo caller are uid 4242, so that the planter's
// files are never theirs.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace planted_links_test {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// Synthesised by the stand-in.
constexpr const char* kBig = "7d3f1a2b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
constexpr size_t kBigSize = 65536;
constexpr const char* kSpaceID = "0b9e4c1e-8f3a-4a51-9d61-2f8e1d3c4b5a";
constexpr uid_t kPlanter = 65534;
constexpr uid_t kCaller = 4242;
constexpr const char* kKept = "nobody else may change this\n";
constexpr const char* kExtension = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr size_t kJarSize = 65536;
constexpr size_t kOcrSize = 65536;

// The kernel's protection of fs.protected_<name>, as it reads.
std::string protectedSetting(const std::string& name) {
  std::string v = ReadFile("/proc/sys/fs/protected_" + name);
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v.empty() ? "unknown" : v;
}

std::string protectedSymlinks() { return protectedSetting("symlinks"); }

bool isLinkTo(const std::string& link, const std::string& target) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == target;
}

void plant(const std::string& target, const std::string& link, uid_t owner) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
}

void makeDir(const std::string& dir, mode_t mode, uid_t owner) {
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
}

// Who runs the command.
struct Caller {
  std::string name;
  bool sudo;    // root acting for uid kCaller
  bool plain;   // uid kCaller itself
  uid_t owner;  // whose links and files are the caller's own
};

// A command that writes the file at PATH.
struct Road {
  std::string name;
  // "PATH" is replaced; "SCRATCH" is a caller's directory.
  std::vector<std::string> args;
  // What the command writes, as a file or FIFO it was allowed to write
  // receives it.
  std::function<bool(const std::string& content)> wrote;
  bool appends = false;  // to an existing file
  // The name the server chose, in the working directory, where the command
  // takes no PATH: such a name never replaces anything.
  std::string serverName = "";
  bool writesFifos = true;  // an existing FIFO is written, not refused
};

std::vector<Road> roads() {
  auto bigDownload = [](const std::string& c) { return c.size() == kBigSize; };
  auto jar = [](const std::string& c) { return c == std::string(kJarSize, 'j'); };
  return {
      {"memory get -o", {"memory", "get", kBig, "-o", "PATH"}, bigDownload, false, "", false},
      {"memory get -O", {"memory", "get", kBig, "-O"}, bigDownload, false, "synthetic.bin"},
      {"memory get -D",
       {"memory", "get", kBig, "-D", "PATH", "-o", "SCRATCH/content.bin"},
       [](const std::string& c) { return c.find("Memory-ID: ") != std::string::npos; }},
      {"ocr -o",
       {"ocr", "--file", "SCRATCH/page.png", "-o", "PATH"},
       [](const std::string& c) {
         return c.find(std::string(kOcrSize, 'x')) != std::string::npos;
       }},
      {"extension get -o", {"extension", "get", kExtension, "-o", "PATH"}, jar},
      {"extension get -O", {"extension", "get", kExtension, "-O"}, jar, false, "x.jar"},
      {"memory create-batch --log-file",
       {"memory", "create-batch", "--space-id", kSpaceID, "--dir", "SCRATCH/batch", "--no-follow",
        "--log-file", "PATH"},
       [](const std::string& c) { return c.find("note.txt") != std::string::npos; },
       true},
  };
}

// What a file that held kKept holds after the road wrote it: the new content
// alone, or kKept and the new content after it.
bool wroteFile(const Road& road, const std::string& content) {
  if (!road.appends) return road.wrote(content);
  return content.starts_with(kKept) && road.wrote(content.substr(strlen(kKept)));
}

standin::StandInOptions synthesised() {
  standin::StandInOptions o;
  o.extraArgs = {"--synth-memory", std::string(kBig) + ":" + std::to_string(kBigSize)};
  const std::string jar = base::Base64Encode(std::string(kJarSize, 'j'));
  o.scenario = R"({"methods": {
      "velmora.v1.ExtensionService/GetExtension": {"reply": {"display_name": "x"}},
      "velmora.v1.ExtensionService/DownloadExtension":
        {"reply": {"filename": "x.jar", "plugin_content": ")" +
               jar + R"("}},
      "velmora.v1.OcrService/OcrDocument":
        {"reply": {"pages": [{"page_index": 0, "page": {"markdown": ")" +
               std::string(kOcrSize, 'x') + R"("}}]}}}})";
  return o;
}

// Runs make as uid kPlanter, in a child that takes that user's ids as setpriv
// would (a socket has no tool of its own to make it with): whether it
// succeeded.
bool asPlanter(const std::function<bool()>& make) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool ok = ::setgroups(0, nullptr) == 0 &&
                    ::setresgid(kPlanter, kPlanter, kPlanter) == 0 &&
                    ::setresuid(kPlanter, kPlanter, kPlanter) == 0 && make();
    ::_exit(ok ? 0 : 1);
  }
  return pid > 0 && ReapChild(pid, "the planter") == 0;
}

// The reading end of a FIFO, held open and drained while a command runs, as
// `cat fifo > stolen &` would: what came through.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ >= 0) thread_ = std::thread([this] { drain(); });
  }
  ~FifoReader() { (void)Stop(); }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Stops reading: what came through.
  std::string Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return got_;
  }

 private:
  void drain() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        got_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (stop_) return;
      pollfd p{fd_, POLLIN, 0};
      (void)::poll(&p, 1, 20);
      // With no writer the end reads as empty at once: wait for one.
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string got_;
};

class PlantedLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
      GTEST_SKIP() << "needs root to plant another user's link and to run as another user";
    }
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    exe = CopyInto(BuiltProgram("velmora"), root / "bin");
    if (!ExecutableBy(kCaller, exe)) GTEST_SKIP() << exe << " is out of reach of uid " << kCaller;
    makeDir(root / "sticky", 01777, 0);
    makeDir(root / "secret", 0700, 0);
    makeDir(root / "caller", 0700, kCaller);
  }

  Env env(const Caller& c, const std::string& home) const {
    Env e = {{"VELMORA_HOME_DIR", home},
             {"VELMORA_SERVER_URL", server.url("http")},
             {"VELMORA_API_KEY", "test-key"},
             {"VELMORA_PROFILE", std::nullopt},
             {"VELMORA_CRED_API_KEY", std::nullopt},
             {"NO_COLOR", "1"},
             {"SUDO_USER", std::nullopt},
             {"SUDO_UID", std::nullopt},
             {"SUDO_GID", std::nullopt}};
    if (c.sudo) {
      e["SUDO_USER"] = "caller";
      e["SUDO_UID"] = std::to_string(kCaller);
      e["SUDO_GID"] = std::to_string(kCaller);
    }
    return e;
  }

  // Runs road as c with PATH at path; a road whose server chooses the name
  // runs in path's directory instead.
  ProcessResult Run(const Caller& c, const Road& road, const std::string& path, int n) {
    // A home and a scratch directory of the run's own, the caller's.
    const std::string scratch = root / ("scratch-" + std::to_string(n));
    makeDir(scratch, 0755, c.owner);
    makeDir(scratch + "/home", 0700, c.owner);
    makeDir(scratch + "/batch", 0755, c.owner);
    WriteFile(scratch + "/batch/note.txt", "note " + std::to_string(n) + "\n");
    ::chmod((scratch + "/batch/note.txt").c_str(), 0644);
    WriteFile(scratch + "/page.png", "png bytes");
    ::chmod((scratch + "/page.png").c_str(), 0644);
    std::string workdir = scratch;
    if (!road.serverName.empty()) workdir = fs::path(path).parent_path().string();
    std::vector<std::string> args;
    if (c.plain) {
      args = {"/usr/bin/setpriv",      "--reuid",       std::to_string(kCaller), "--regid",
              std::to_string(kCaller), "--clear-groups"};
    }
    args.push_back(exe);
    for (std::string a : road.args) {
      if (a == "PATH") a = path;
      if (a.starts_with("SCRATCH")) a = scratch + a.substr(7);
      args.push_back(a);
    }
    return RunProcess(args, {.env = env(c, scratch + "/home"), .workdir = workdir});
  }

  standin::StandIn server{synthesised()};
  TempDir root;
  std::string exe;
};

TEST_F(PlantedLinks, AnotherUsersLinkInAStickyDirectoryIsNeverFollowed) {
  RecordProperty("fs.protected_symlinks", protectedSymlinks());
  SCOPED_TRACE("fs.protected_symlinks = " + protectedSymlinks());
  const Caller callers[] = {
      {"root", false, false, 0},
      {"root for a sudo caller", true, false, kCaller},
      {"a plain user", false, true, kCaller},
  };
  int n = 0;
  for (const auto& c : callers) {
    // What the planter aims at: a root-only file, or the plain user's own.
    const std::string victimDir = c.plain ? root / "caller" : root / "secret";
    for (const auto& road : roads()) {
      // A name the server chose is never followed.
      if (!road.serverName.empty()) continue;
      SCOPED_TRACE(c.name + ": " + road.name);
      const std::string victim = victimDir + "/victim-" + std::to_string(n);
      WriteFile(victim, kKept);
      ASSERT_EQ(::chown(victim.c_str(), c.owner, c.owner), 0);
      const std::string planted = root / ("sticky/planted-" + std::to_string(n));
      plant(victim, planted, kPlanter);
      auto r = Run(c, road, planted, n++);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("refusing to follow symbolic link " + planted + ": "), std::string::npos)
          << r.err;
      EXPECT_EQ(ReadFile(victim), kKept);
      EXPECT_TRUE(isLinkTo(planted, victim));

      // A dangling one: nothing is made where it points.
      const std::string made = victimDir + "/made-" + std::to_string(n);
      const std::string dangling = root / ("sticky/dangling-" + std::to_string(n));
      plant(made, dangling, kPlanter);
      r = Run(c, road, dangling, n++);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("refusing to follow symbolic link " + dangling + ": "),
                std::string::npos)
          << r.err;
      EXPECT_FALSE(PathExists(made));

      // The caller's own link there is followed and its target written.
      const std::string own = root / ("caller/own-" + std::to_string(n));
      WriteFile(own, kKept);
      ASSERT_EQ(::chown(own.c_str(), kCaller, kCaller), 0);
      const std::string ownLink = root / ("sticky/own-" + std::to_string(n));
      plant(own, ownLink, c.owner);
      r = Run(c, road, ownLink, n++);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(wroteFile(road, ReadFile(own))) << ReadFile(own).substr(0, 200);
      EXPECT_TRUE(isLinkTo(ownLink, own));
    }
  }
}

// What another user makes at the output path instead of a link.
enum class Plant { kFifo, kSocket, kFile, kHardLink };

TEST_F(PlantedLinks, AnotherUsersFifoSocketFileAndHardLinkAreNeverWritten) {
  for (const char* name : {"fifos", "regular", "hardlinks", "symlinks"}) {
    RecordProperty(std::string("fs.protected_") + name, protectedSetting(name));
  }
  SCOPED_TRACE("fs.protected_fifos = " + protectedSetting("fifos") +
               ", fs.protected_regular = " + protectedSetting("regular") +
               ", fs.protected_hardlinks = " + protectedSetting("hardlinks"));
  const Caller callers[] = {
      {"root", false, false, 0},
      {"root for a sudo caller", true, false, kCaller},
      {"a plain user", false, true, kCaller},
  };
  const std::pair<Plant, std::string> plants[] = {{Plant::kFifo, "his FIFO"},
                                                  {Plant::kSocket, "his socket"},
                                                  {Plant::kFile, "his 0666 file"},
                                                  {Plant::kHardLink, "his hard link"}};
  // What the hard link leads to: a file of root's, the sticky directories'
  // owner, that everyone may read and write, so that the kernel lets the
  // planter link it whatever fs.protected_hardlinks says.
  makeDir(root / "shared", 0755, 0);
  int n = 0;
  for (const auto& c : callers) {
    for (const auto& road : roads()) {
      for (const auto& [plant, plantName] : plants) {
        SCOPED_TRACE(c.name + ": " + road.name + " over " + plantName);
        const std::string dir = root / ("sticky-" + std::to_string(++n));
        makeDir(dir, 01777, 0);
        const std::string path =
            dir + "/" + (road.serverName.empty() ? std::string("out") : road.serverName);
        const std::string victim = root / ("shared/victim-" + std::to_string(n));
        WriteFile(victim, kKept);
        ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
        ASSERT_TRUE(asPlanter([&] {
          switch (plant) {
            case Plant::kFifo:  // as mkfifo -m 622 makes it, whatever the umask
              return ::mkfifo(path.c_str(), 0622) == 0 && ::chmod(path.c_str(), 0622) == 0;
            case Plant::kSocket: {
              sockaddr_un sa{};
              sa.sun_family = AF_UNIX;
              std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
              const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
              return s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
            }
            case Plant::kFile: {
              const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
              return fd >= 0 && ::write(fd, kKept, strlen(kKept)) > 0 && ::fchmod(fd, 0666) == 0;
            }
            case Plant::kHardLink:
              return ::link(victim.c_str(), path.c_str()) == 0;
          }
          return false;
        })) << path;
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);

        std::optional<FifoReader> thief;
        if (plant == Plant::kFifo) {
          thief.emplace(path);
          ASSERT_TRUE(thief->ok());
        }
        auto r = Run(c, road, path, n);
        const std::string stolen = thief ? thief->Stop() : "";
        EXPECT_EQ(stolen.size(), 0u) << r.err;
        EXPECT_EQ(ReadFile(victim), kKept);
        EXPECT_EQ(::access(victim.c_str(), F_OK), 0);
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);

        // What is refused, whatever the road: his FIFO, socket and file; and
        // every existing name where the server chose it.
        const bool refused =
            plant != Plant::kHardLink || road.appends || c.plain || !road.serverName.empty();
        if (refused) {
          EXPECT_EQ(r.status, 1) << r.out << r.err;
          EXPECT_NE(r.err.find(road.serverName.empty() ? path : road.serverName), std::string::npos)
              << r.err;
          EXPECT_EQ(after.st_ino, before.st_ino);
          EXPECT_EQ(after.st_mode, before.st_mode);
          EXPECT_EQ(after.st_uid, before.st_uid);
        }
        if (!road.serverName.empty()) {
          EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
        } else if (plant != Plant::kHardLink) {
          const std::string kind = plant == Plant::kFifo     ? "FIFO"
                                   : plant == Plant::kSocket ? "socket"
                                                             : "file";
          EXPECT_NE(r.err.find("refusing to write to " + kind + " " + path +
                               ": it is owned by "
                               "uid 65534"),
                    std::string::npos)
              << r.err;
        } else if (road.appends) {
          EXPECT_NE(r.err.find("refusing to append to file " + path + ": it has 2 hard links"),
                    std::string::npos)
              << r.err;
        } else if (!c.plain) {
          // Root puts a file of its own in the link's place, closed to
          // others; the plain user may not replace root's file there at all.
          EXPECT_EQ(r.status, 0) << r.out << r.err;
          EXPECT_TRUE(road.wrote(ReadFile(path)));
          EXPECT_EQ(after.st_mode & 077, 0u) << std::oct << after.st_mode;
          EXPECT_EQ(after.st_nlink, 1u);
        }
      }
    }

    // The caller's own FIFO is written where it is, and his own file
    // replaced keeping its mode, or appended to.
    for (const auto& road : roads()) {
      if (!road.serverName.empty()) continue;
      SCOPED_TRACE(c.name + ": " + road.name + " into the caller's own");
      const std::string dir = root / ("sticky-" + std::to_string(++n));
      makeDir(dir, 01777, 0);
      const std::string fifo = dir + "/fifo", file = dir + "/file";
      if (road.writesFifos) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(::chown(fifo.c_str(), c.owner, c.owner), 0);
        FifoReader reader(fifo);
        ASSERT_TRUE(reader.ok());
        auto r = Run(c, road, fifo, n);
        const std::string got = reader.Stop();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(road.wrote(got)) << got.substr(0, 200);
        EXPECT_EQ(::access(fifo.c_str(), F_OK), 0);
      }
      WriteFile(file, kKept);
      ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
      auto r = Run(c, road, file, ++n);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(wroteFile(road, ReadFile(file))) << ReadFile(file).substr(0, 200);
      struct stat st {};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u) << std::oct << st.st_mode;
    }
  }
}

}  // namespace planted_links_test
}  // namespace velmora::testing
