// Output files named on the command line (-o, -D, --log-file) when another
// user (uid 65534) has planted a symbolic link under that name in a sticky
// directory everyone may write, as /tmp is: the link is refused with a
// message naming it, and what it points at, a root-only file or the caller's
// own, is left as it was; a dangling one creates nothing. A link of the
// caller's own there is followed. This holds for root, for root acting for
// a sudo caller and for a plain user, whatever the kernel's
// fs.protected_symlinks says (read here, never changed).
//
// The plain user and the sudo caller are uid 4242, so that the planter's
// link is never one of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

std::string protectedSymlinks() {
  std::string v = ReadFile("/proc/sys/fs/protected_symlinks");
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v.empty() ? "unknown" : v;
}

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
  std::vector<std::string> args;  // "PATH" is replaced; "SCRATCH" is a caller's directory
  // What the command leaves in a file it was allowed to write (the old
  // content was kKept).
  std::function<bool(const std::string& content)> wrote;
};

std::vector<Road> roads() {
  return {
      {"memory get -o",
       {"memory", "get", kBig, "-o", "PATH"},
       [](const std::string& c) { return c.size() == kBigSize; }},
      {"memory get -D",
       {"memory", "get", kBig, "-D", "PATH", "-o", "SCRATCH/content.bin"},
       [](const std::string& c) { return c.find("Memory-ID: ") != std::string::npos; }},
      {"memory create-batch --log-file",
       {"memory", "create-batch", "--space-id", kSpaceID, "--dir", "SCRATCH/batch", "--no-follow",
        "--log-file", "PATH"},
       // Appended to.
       [](const std::string& c) { return c.starts_with(kKept) && c.size() > strlen(kKept); }},
  };
}

standin::StandInOptions synthesised() {
  standin::StandInOptions o;
  o.extraArgs = {"--synth-memory", std::string(kBig) + ":" + std::to_string(kBigSize)};
  return o;
}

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

  ProcessResult Run(const Caller& c, const Road& road, const std::string& path, int n) {
    // A home and a scratch directory of the run's own, the caller's.
    const std::string scratch = root / ("scratch-" + std::to_string(n));
    makeDir(scratch, 0755, c.owner);
    makeDir(scratch + "/home", 0700, c.owner);
    makeDir(scratch + "/batch", 0755, c.owner);
    WriteFile(scratch + "/batch/note.txt", "note " + std::to_string(n) + "\n");
    ::chmod((scratch + "/batch/note.txt").c_str(), 0644);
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
    return RunProcess(args, {.env = env(c, scratch + "/home"), .workdir = scratch});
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
      EXPECT_TRUE(road.wrote(ReadFile(own))) << ReadFile(own).substr(0, 200);
      EXPECT_TRUE(isLinkTo(ownLink, own));
    }
  }
}

}  // namespace planted_links_test
}  // namespace velmora::testing
