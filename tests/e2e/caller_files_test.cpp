// Paths a flag names, as the built program handles them when it runs as root
// for a sudo caller (SUDO_UID and friends; the caller is nobody, 65534): every
// file and directory is read with the caller's rights, so what only root may
// read never reaches the server or the output. A FIFO or a file that never
// ends stops the command at the first signal, and the child that opens for
// the caller never outlives the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "e2e/support/running.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace caller_files_test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kSpaceID = "0b9e4c1e-8f3a-4a51-9d61-2f8e1d3c4b5a";
constexpr const char* kSecret = "only-root-may-read-this";

const Env kSudoCaller = {{"SUDO_USER", "nobody"}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}};
const Env kNoSudo = {
    {"SUDO_USER", std::nullopt}, {"SUDO_UID", std::nullopt}, {"SUDO_GID", std::nullopt}};

// Why a sudo road cannot be run here, or "" when it can: it needs root, and
// a temporary directory the caller can enter.
std::string sudoRoadUnavailable(const TempDir& dir) {
  if (::geteuid() != 0) return "needs root";
  struct stat parent {};
  ::stat(fs::path(dir.path()).parent_path().c_str(), &parent);
  if ((parent.st_mode & 01) == 0) return dir.path() + " is out of reach of user 65534";
  return "";
}

// Root itself keeps a home of its own: the one the sudo runs made is the
// caller's, and another user's profile file is refused.
Env withSudo(const Env& base, bool sudo) {
  Env env = base;
  for (const auto& [k, v] : sudo ? kSudoCaller : kNoSudo) env[k] = v;
  if (!sudo && env["VELMORA_HOME_DIR"])
    env["VELMORA_HOME_DIR"] = *env["VELMORA_HOME_DIR"] + "/root";
  return env;
}

bool waitFor(const std::function<bool()>& cond, milliseconds limit = milliseconds(20000)) {
  for (auto until = steady_clock::now() + limit; steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return cond();
}

// A file of /proc; "" once its process is gone.
std::string readProc(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The processes whose parent is pid, from /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readProc(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// Whether pid is a live process (a zombie has ended).
bool processExists(pid_t pid) {
  const std::string stat = readProc("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Whether process pid holds path open.
bool holdsOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(e.path(), ec) == path) return true;
  }
  return false;
}

struct Fixture {
  standin::StandIn server;
  TempDir home, files;

  Fixture() { ::chmod(files.path().c_str(), 0755); }
  Env env() const {
    return {{"VELMORA_HOME_DIR", home.path()},      {"VELMORA_SERVER_URL", server.url("http")},
            {"VELMORA_API_KEY", "test-key"},        {"VELMORA_PROFILE", std::nullopt},
            {"VELMORA_CRED_API_KEY", std::nullopt}, {"NO_COLOR", "1"}};
  }
  ProcessResult Run(std::vector<std::string> args, bool sudo) const {
    args.insert(args.begin(), BuiltProgram("velmora"));
    return RunProcess(args, {.env = withSudo(env(), sudo)});
  }
  bool ServerSaw(const std::string& text) const {
    for (const auto& r : server.Records()) {
      if (r.dump().find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// The commands that read a file a flag names, with PATH where the path goes.
std::vector<std::vector<std::string>> fileRoads() {
  return {
      {"memory", "create", "--space-id", kSpaceID, "--file", "PATH"},
      {"memory", "create", "--space-id", kSpaceID, "--content", "x", "--metadata", "@PATH"},
      {"memory", "retrieve", "q", "--space-id", kSpaceID, "--context-file", "PATH"},
      {"memory", "retrieve", "q", "--space-id", kSpaceID, "--filter", "@PATH"},
      {"memory", "retrieve", "q", "--space-id", kSpaceID, "--post-processor-args", "@PATH"},
      {"llm", "create", "--display-name", "l", "--provider-type", "openai", "--endpoint-url",
       "https://api.example.test/v1", "--model-identifier", "gpt-4o", "--cred-api-key-file",
       "PATH"},
      {"decision-model", "decide", "11111111-2222-3333-4444-555555555555", "--input", "PATH"},
      {"ocr", "--file", "PATH"},
      {"extension", "create", "--display-name", "e", "--file", "PATH"},
      {"system", "quickstart", "--provider", "openai", "--yes", "--cred-api-key-file", "PATH"},
      {"user", "enroll", "--token-file", "PATH"},
  };
}

std::vector<std::string> withPath(std::vector<std::string> args, const std::string& path) {
  for (auto& a : args) {
    if (a == "PATH") a = path;
    if (a == "@PATH") a = "@" + path;
  }
  return args;
}

// A root-only file, and a file anyone may read in a directory only root may
// enter: under sudo every road fails with the system's reason and sends
// nothing. Run as root itself, the same roads read them.
TEST(CallerFiles, EveryFlagNamedFileIsReadWithTheCallersRights) {
  Fixture f;
  ASSERT_TRUE(f.server.ok()) << f.server.error();
  if (auto why = sudoRoadUnavailable(f.files); !why.empty()) GTEST_SKIP() << why;
  const std::string rootOnly = f.files / "root-only.json";
  WriteFile(rootOnly, std::string("{\"k\": \"") + kSecret + "\"}");
  ::chmod(rootOnly.c_str(), 0600);
  const std::string closed = f.files / "closed";
  ::mkdir(closed.c_str(), 0700);
  const std::string inClosed = closed + "/open.json";
  WriteFile(inClosed, std::string("{\"k\": \"") + kSecret + "\"}");
  ::chmod(inClosed.c_str(), 0644);
  for (const auto& path : {rootOnly, inClosed}) {
    for (const auto& road : fileRoads()) {
      const auto args = withPath(road, path);
      SCOPED_TRACE(args[0] + " " + args[1] + " " + road[road.size() - 2] + " " + path);
      auto r = f.Run(args, true);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(r.err.ends_with(path + ": permission denied\n")) << r.err;
      EXPECT_EQ(r.out.find(kSecret), std::string::npos);
      EXPECT_EQ(r.err.find(kSecret), std::string::npos);
    }
  }
  EXPECT_TRUE(f.server.Records().empty()) << f.server.Records().size();
  // Root reads what root may: the context file reaches the server.
  auto root = f.Run(withPath(fileRoads()[2], inClosed), false);
  EXPECT_EQ(root.status, 0) << root.err;
  EXPECT_TRUE(f.ServerSaw("RetrieveMemory"));
}

// The media-type table a variable names is read as the caller too: a
// root-only table gives no type under sudo, while root itself reads it.
TEST(CallerFiles, TheMediaTypeTableIsReadWithTheCallersRights) {
  Fixture f;
  ASSERT_TRUE(f.server.ok()) << f.server.error();
  if (auto why = sudoRoadUnavailable(f.files); !why.empty()) GTEST_SKIP() << why;
  const std::string table = f.files / "mime.types";
  WriteFile(table, "application/x-only-root-may-read-this zzq\n");
  ::chmod(table.c_str(), 0600);
  const std::string upload = f.files / "note.zzq";
  for (bool sudo : {true, false}) {
    SCOPED_TRACE(sudo ? "sudo" : "root");
    WriteFile(upload, sudo ? "a note for the caller" : "a note for root");
    ::chmod(upload.c_str(), 0644);
    Env env = withSudo(f.env(), sudo);
    env["VELMORA_MIME_TYPES_FILE"] = table;
    auto r = RunProcess(
        {BuiltProgram("velmora"), "memory", "create", "--space-id", kSpaceID, "--file", upload},
        {.env = env});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(f.ServerSaw("x-only-root-may-read-this"), !sudo);
  }
  EXPECT_TRUE(f.ServerSaw("application/octet-stream"));
}

// The upload of a directory lists and looks at the tree as the caller: a
// directory only root may enter shows as refused, and no name inside it
// appears in the summary or reaches the server; what the caller may read is
// uploaded.
TEST(CallerFiles, ABatchUploadListsTheTreeWithTheCallersRights) {
  Fixture f;
  ASSERT_TRUE(f.server.ok()) << f.server.error();
  if (auto why = sudoRoadUnavailable(f.files); !why.empty()) GTEST_SKIP() << why;
  const std::string tree = f.files / "tree";
  fs::create_directories(tree + "/closed");
  ::chmod(tree.c_str(), 0755);
  ::chmod((tree + "/closed").c_str(), 0700);
  WriteFile(tree + "/closed/payroll-names.txt", kSecret);
  WriteFile(tree + "/visible.txt", "for everyone");
  ::chmod((tree + "/visible.txt").c_str(), 0644);
  const std::string closed = f.files / "closed-root";
  ::mkdir(closed.c_str(), 0700);
  WriteFile(closed + "/salaries-2024.txt", kSecret);
  struct Case {
    std::string dir, refused;
    int uploaded;
  } cases[] = {
      {tree, tree + "/closed", 1},
      {closed, closed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto r = f.Run(
        {"memory", "create-batch", "--space-id", kSpaceID, "--dir", c.dir, "--no-follow"}, true);
    const std::string all = r.out + r.err;
    EXPECT_NE(
        all.find("[scan error] " + c.refused + " - open " + c.refused + ": permission denied\n"),
        std::string::npos)
        << all;
    EXPECT_NE(all.find("Uploaded " + std::to_string(c.uploaded) + "/"), std::string::npos) << all;
    for (const char* hidden : {"payroll-names", "salaries-2024", kSecret}) {
      EXPECT_EQ(all.find(hidden), std::string::npos) << all;
      EXPECT_FALSE(f.ServerSaw(hidden)) << hidden;
    }
  }
  EXPECT_TRUE(f.ServerSaw("for everyone") || f.ServerSaw("Zm9yIGV2ZXJ5b25l"));
}

// A FIFO named by a flag, whether nobody ever writes to it or its writer
// never ends it, stops the command at the first signal, as the caller's
// opener (under sudo) and as a plain open; the opener ends with it.
TEST(CallerFiles, AFifoNamedByAFlagEndsOnTheFirstSignal) {
  Fixture f;
  ASSERT_TRUE(f.server.ok()) << f.server.error();
  const bool sudoRoad = sudoRoadUnavailable(f.files).empty();
  const std::vector<std::vector<std::string>> roads = {
      fileRoads()[0],  // the content of a memory
      fileRoads()[1],  // its metadata
      fileRoads()[2],  // a search's context
      fileRoads()[5],  // a provider key
  };
  int n = 0;
  for (bool sudo : {false, true}) {
    if (sudo && !sudoRoad) continue;
    for (bool writer : {false, true}) {
      for (const auto& road : roads) {
        const std::string fifo = f.files / ("fifo" + std::to_string(n++));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        ::chmod(fifo.c_str(), 0666);
        const auto args = withPath(road, fifo);
        SCOPED_TRACE(std::string(sudo ? "sudo " : "") + (writer ? "endless " : "silent ") +
                     args[0] + " " + args[1]);
        TempDir out;
        Running cmd(args, withSudo(f.env(), sudo), out.path());
        int w = -1;
        if (writer) {
          // The writer's open succeeds once the command has the FIFO (or is
          // opening it); it sends a little and never ends.
          ASSERT_TRUE(waitFor([&] {
            w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return w >= 0;
          })) << cmd.Err();
          ASSERT_EQ(::write(w, "{\"a\":", 5), 5);
        } else if (sudo) {
          ASSERT_TRUE(waitFor([&] { return !childrenOf(cmd.Session()).empty(); })) << cmd.Err();
        } else {
          ASSERT_TRUE(waitFor([&] { return holdsOpen(cmd.Session(), fifo); })) << cmd.Err();
        }
        const std::vector<pid_t> openers = childrenOf(cmd.Session());
        const int status = cmd.SignalAndWait(SIGTERM);
        if (w >= 0) ::close(w);
        ASSERT_NE(status, -1) << "still running after the first signal\n" << cmd.Err();
        // A search broken off before its stream opens may end as a search.
        if (args[1] == "retrieve") {
          EXPECT_TRUE(status == 0 || status == 1) << status << cmd.Err();
        } else {
          EXPECT_EQ(status, 1) << cmd.Err();
          EXPECT_NE(cmd.Err().find("interrupted"), std::string::npos) << cmd.Err();
        }
        for (pid_t opener : openers) {
          EXPECT_FALSE(processExists(opener)) << "the opener " << opener << " outlived the command";
        }
      }
    }
  }
  EXPECT_FALSE(f.ServerSaw("RetrieveMemory"));
  EXPECT_FALSE(f.ServerSaw("CreateMemory"));
  EXPECT_FALSE(f.ServerSaw("CreateLLM"));
}

// The opener dies with the program even when the program is killed outright.
TEST(CallerFiles, TheOpenerDiesWithTheProgram) {
  Fixture f;
  ASSERT_TRUE(f.server.ok()) << f.server.error();
  if (auto why = sudoRoadUnavailable(f.files); !why.empty()) GTEST_SKIP() << why;
  const std::string fifo = f.files / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ::chmod(fifo.c_str(), 0666);
  TempDir out;
  Running cmd(withPath(fileRoads()[0], fifo), withSudo(f.env(), true), out.path());
  ASSERT_TRUE(waitFor([&] { return !childrenOf(cmd.Session()).empty(); })) << cmd.Err();
  const std::vector<pid_t> openers = childrenOf(cmd.Session());
  EXPECT_EQ(cmd.SignalAndWait(SIGKILL), 128 + SIGKILL);
  for (pid_t opener : openers) {
    EXPECT_TRUE(waitFor([&] { return !processExists(opener); }, milliseconds(5000)))
        << "the opener " << opener << " outlived the program";
  }
}

}  // namespace caller_files_test
}  // namespace velmora::testing
