// Downloads and output files are there whole or not at all, whatever ends the
// process while one is written: the file being written has no name where the
// file system offers unnamed files, so a process killed outright leaves
// nothing; on the road of file systems without them (taken here through
// VELMORA_TEST_NO_TMPFILE) a second signal removes the temporary file before
// the process ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "e2e/memory_test_util.h"
#include "e2e/support/small_program.h"
#include "fakes/release_service.h"
#include "standin/launch.h"
#include "support/run.h"
#include "upgrade/settings.h"

extern char** environ;

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Vars = std::map<std::string, std::optional<std::string>>;

// Synthesised by the stand-in: 2.5 MiB, sent in three frames.
constexpr const char* kBig = "7d3f1a2b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
constexpr const char* kExtension = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kAsset = "velmora-linux-amd64.tar.gz";

bool WaitUntil(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// The regular files below dir, as paths relative to it.
std::set<std::string> FilesBelow(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
    if (!it->is_directory(ec)) out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// velmora started in the background with its standard error in a file.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& args, const Vars& vars, const std::string& cwd,
          const std::string& errPath) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      auto eq = v.find('=');
      if (!v.starts_with("VELMORA_")) merged[v.substr(0, eq)] = v.substr(eq + 1);
    }
    for (const auto& [k, v] : vars) {
      if (v) merged[k] = *v;
      if (!v) merged.erase(k);
    }
    std::vector<std::string> envs;
    for (const auto& [k, v] : merged) envs.push_back(k + "=" + v);
    std::vector<std::string> argv = args;
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Spawned() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  bool Writes(const std::string& dir) const { return HasFileOpenBelow(pid_, dir); }

  // The exit status, or 128 + the signal that ended the process.
  int Wait() { return ReapChild(std::exchange(pid_, -1), "velmora"); }

 private:
  pid_t pid_ = -1;
};

// One command that writes a download or an output file. Its run has a
// directory of its own (out: the destination, the working directory and a
// file keep.bin; tmp: the temporary directory; bin: the executable an upgrade
// replaces) in which nothing but the files named in `left` may stay.
struct Writer {
  std::string name;
  std::vector<std::string> args;  // "{root}" stands for the run's directory
  std::string watch;              // where the file being written lives
  // Writes as it receives (stopped mid-write by a signal); else in one go,
  // stopped mid-write by the file size limit.
  bool streams;
  std::set<std::string> left;
  // What may stay instead after two signals at once, when the first one's own
  // road (an upgrade puts its backup back) ends before the second ends the
  // process: neither leaves a temporary file.
  std::set<std::string> leftByTheFirstRoad = {};
};

class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    WriteFile(inputs / "page.png", "png bytes");
    release.Add("latest", kAsset, {.version = "v99.0.0"});
    release.SetArchiveMode(fakes::ReleaseService::Mode::kSilent);
  }

  static std::string Scenario() {
    const std::string jar = base::Base64Encode(std::string(64 << 10, 'j'));
    const std::string text(64 << 10, 'x');
    return R"({"methods": {
        "velmora.v1.MemoryService/GetMemoryContent": {"pause_after": 2},
        "velmora.v1.ExtensionService/GetExtension": {"reply": {"display_name": "x"}},
        "velmora.v1.ExtensionService/DownloadExtension":
          {"reply": {"filename": "x.jar", "plugin_content": ")" +
           jar + R"("}},
        "velmora.v1.OcrService/OcrDocument":
          {"reply": {"pages": [{"page_index": 0, "page": {"markdown": ")" +
           text + R"("}}]}}}})";
  }

  // The release service is reached only in a build with the test seams.
  std::vector<Writer> Writers() const {
    std::vector<Writer> all = {
        {"memory get -o",
         {"memory", "get", kBig, "-o", "{root}/out/keep.bin"},
         "out",
         true,
         {"out/keep.bin"}},
        {"memory get -O", {"memory", "get", kBig, "-O"}, "out", true, {"out/keep.bin"}},
        {"extension get -o",
         {"extension", "get", kExtension, "-o", "{root}/out/x.jar"},
         "out",
         false,
         {"out/keep.bin"}},
        {"ocr -o",
         {"ocr", "--file", inputs / "page.png", "-o", "{root}/out/page.json"},
         "out",
         false,
         {"out/keep.bin"}},
        // Killed while it downloads, after the backup was made.
        {"upgrade",
         {"upgrade", "--yes"},
         "tmp",
         true,
         {"bin/velmora", "bin/velmora.bak", "out/keep.bin"},
         {"bin/velmora", "out/keep.bin"}},
    };
    if (!upgrade::TestSeamsEnabled()) all.pop_back();
    return all;
  }

  // Starts w in a fresh run directory, root; limit caps the size of every
  // file the process writes.
  std::unique_ptr<Spawned> Start(const Writer& w, const std::string& root, const Vars& extra,
                                 std::optional<size_t> limit = std::nullopt) {
    for (const char* d : {"out", "tmp", "bin"}) fs::create_directories(root + "/" + d);
    WriteFile(root + "/out/keep.bin", "old bytes");
    std::string program = BuiltProgram("velmora");
    if (w.name == "upgrade") {
      program = root + "/bin/velmora";
      fs::copy_file(SmallVelmora(), program);
    }
    std::vector<std::string> args;
    if (limit) {
      args = {"/usr/bin/prlimit", "--fsize=" + std::to_string(*limit), "--core=0", "--"};
    }
    args.push_back(program);
    for (std::string a : w.args) {
      if (a.starts_with("{root}")) a = root + a.substr(6);
      args.push_back(a);
    }
    Vars vars = {{"VELMORA_HOME_DIR", home / "velmora"},
                 {"VELMORA_SERVER_URL", server.url("http")},
                 {"VELMORA_API_KEY", "test-key"},
                 {"VELMORA_TEST_RELEASE_SERVICE_URL", release.URL()},
                 {"HOME", home.path()},
                 {"XDG_CACHE_HOME", home / "cache"},
                 {"TMPDIR", root + "/tmp"},
                 {"no_proxy", "127.0.0.1,localhost"},
                 {"NO_PROXY", "127.0.0.1,localhost"}};
    for (const auto& [k, v] : extra) vars[k] = v;
    return std::make_unique<Spawned>(args, vars, root + "/out", logs / (w.name + ".err"));
  }

  std::string Err(const Writer& w) { return ReadFile(logs / (w.name + ".err")); }

  standin::StandIn server{
      {.scenario = Scenario(), .extraArgs = {"--synth-memory", std::string(kBig) + ":2621440"}}};
  fakes::ReleaseService release;
  TempDir runs, home, inputs, logs;
};

TEST_F(OutputFiles, AProcessThatDiesMidWriteLeavesNothing) {
  int n = 0;
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    const std::string root = runs / std::to_string(++n);
    int status = 0;
    if (w.streams) {
      auto p = Start(w, root, {});
      ASSERT_TRUE(WaitUntil([&] { return p->Writes(root + "/" + w.watch); })) << Err(w);
      // While it is written, the file has no name.
      const std::set<std::string> during = FilesBelow(root + "/" + w.watch);
      EXPECT_EQ(during,
                w.watch == "out" ? std::set<std::string>{"keep.bin"} : std::set<std::string>{});
      kill(p->pid(), SIGKILL);
      status = p->Wait();
      EXPECT_EQ(status, 128 + SIGKILL);
    } else {
      auto p = Start(w, root, {}, 4096);
      status = p->Wait();
      EXPECT_EQ(status, 128 + SIGXFSZ) << Err(w);
    }
    EXPECT_EQ(FilesBelow(root), w.left);
    EXPECT_EQ(ReadFile(root + "/out/keep.bin"), "old bytes");
  }
}

TEST_F(OutputFiles, ASecondSignalRemovesANamedTemporaryFile) {
  if (!upgrade::TestSeamsEnabled()) GTEST_SKIP() << "built without the test seams";
  int n = 0;
  for (const Writer& w : Writers()) {
    if (!w.streams) continue;
    SCOPED_TRACE(w.name);
    const std::string root = runs / std::to_string(++n);
    auto p = Start(w, root, {{"VELMORA_TEST_NO_TMPFILE", "1"}});
    const std::string watched = root + "/" + w.watch;
    ASSERT_TRUE(WaitUntil([&] { return p->Writes(watched); })) << Err(w);
    // The temporary file has a name on this road.
    EXPECT_GT(FilesBelow(watched).size(), w.watch == "out" ? 1u : 0u);
    // Both signals arrive before the program runs on: the first one's own
    // road, which removes the file too, has no time to. They go to the main
    // thread, which takes both before it runs on; sent to the process, each
    // may be taken by a thread of its own, and one that is preempted before
    // its handler counts the signal lets the first road end the process.
    kill(p->pid(), SIGSTOP);
    int stopped = 0;
    ASSERT_EQ(waitpid(p->pid(), &stopped, WUNTRACED), p->pid());
    ASSERT_TRUE(WIFSTOPPED(stopped));
    ::syscall(SYS_tgkill, p->pid(), p->pid(), SIGINT);
    ::syscall(SYS_tgkill, p->pid(), p->pid(), SIGTERM);
    kill(p->pid(), SIGCONT);
    const int status = p->Wait();
    EXPECT_TRUE(status == 128 + SIGINT || status == 128 + SIGTERM) << status << " " << Err(w);
    const std::set<std::string> left = FilesBelow(root);
    if (w.leftByTheFirstRoad.empty() || left != w.leftByTheFirstRoad) {
      EXPECT_EQ(left, w.left);
    }
    EXPECT_EQ(ReadFile(root + "/out/keep.bin"), "old bytes");
  }
}

}  // namespace
}  // namespace velmora::testing
