// A copy of the program to upgrade, alone in a directory of its own, with a
// release archive of a small stand-in executable beside it and variables that
// keep every run to the sandbox (its home, cache and temporary directory) and
// off the network.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/support/small_program.h"
#include "state/state_test_util.h"
#include "support/run.h"

namespace velmora::testing {

class UpgradeSandbox {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;
  static constexpr const char* kAsset = "velmora-linux-amd64.tar.gz";
  static constexpr const char* kExe = "velmora-linux-amd64";

  UpgradeSandbox() {
    for (const char* d : {"bin", "home", "src", "tmp"}) {
      std::filesystem::create_directories(tmp / d);
    }
    exe = tmp / "bin/velmora";
    std::filesystem::copy_file(SmallVelmora(), exe);
    original = ReadFile(exe);
    const std::string src = tmp / ("src/" + std::string(kExe));
    WriteFile(src, "#!/bin/sh\necho upgraded executable\n");
    std::filesystem::permissions(src, std::filesystem::perms(0755));
    tarball = tmp / kAsset;
    const std::string tar =
        "tar -C " + ShellQuote(tmp / "src") + " -czf " + ShellQuote(tarball) + " " + kExe;
    tar_status = std::system(tar.c_str());
  }

  // The variables of every run, under those the caller names.
  Env Variables(Env env = {}) const {
    env.try_emplace("HOME", tmp / "home");
    env.try_emplace("XDG_CACHE_HOME", tmp / "home/.cache");
    env.try_emplace("VELMORA_HOME_DIR", tmp / "home/.velmora");
    env.try_emplace("TMPDIR", tmp / "tmp");
    env.try_emplace("VELMORA_TEST_RELEASE_SERVICE_URL", "http://127.0.0.1:1");
    env.try_emplace("VELMORA_TEST_TUF_REPOSITORY_URL", "http://127.0.0.1:1");
    env.try_emplace("no_proxy", "127.0.0.1,localhost");
    env.try_emplace("NO_PROXY", "127.0.0.1,localhost");
    return env;
  }

  // Runs the copy with args, killed if it is still running after two
  // minutes; a shell line before it (`ulimit -v ...`), if any.
  ProcessResult Run(std::vector<std::string> args, Env env = {},
                    const std::string& before = "") const {
    args.insert(
        args.begin(),
        {"/bin/sh", "-c",
         before + (before.empty() ? "" : "; ") + "exec timeout -s KILL 120 \"$0\" \"$@\"", exe});
    return RunProcess(args, {.env = Variables(std::move(env))});
  }

  // The names in the executable's directory, sorted.
  std::vector<std::string> BinEntries() const { return Entries(tmp / "bin"); }
  static std::vector<std::string> Entries(const std::string& dir) {
    return state::testutil::ListDir(dir);
  }

  TempDir tmp;
  std::string exe, original, tarball;
  int tar_status = -1;
};

}  // namespace velmora::testing
