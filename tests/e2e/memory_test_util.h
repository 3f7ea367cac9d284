// Shared by the memory command tests: runs the real binary against a
// stand-in with a fresh home directory.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {

inline constexpr const char* kSpace = "0b9e4c1e-8f3a-4a51-9d61-2f8e1d3c4b5a";

struct MemoryRun {
  TempDir home;
  std::string server;  // URL of the stand-in (or an unreachable address)

  ProcessResult Run(std::vector<std::string> args, const std::string& input = "",
                    std::map<std::string, std::optional<std::string>> env = {},
                    const std::string& workdir = "") const {
    args.insert(args.begin(), BuiltProgram("velmora"));
    return Spawn(std::move(args), input, std::move(env), workdir);
  }

  // As Run, with standard output sent to the file outPath ("/dev/full", say);
  // with a limit, no file the process writes may grow past that many bytes,
  // and a write beyond it fails with "file too large".
  ProcessResult RunToFile(std::vector<std::string> args, const std::string& outPath,
                          std::optional<size_t> limit = std::nullopt,
                          std::map<std::string, std::optional<std::string>> env = {}) const {
    std::string script = "exec \"$0\" \"$@\" >'" + outPath + "'";
    if (limit) {
      script = "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(*limit) +
               " -- \"$0\" \"$@\" >'" + outPath + "'";
    }
    args.insert(args.begin(), {"/bin/sh", "-c", script, BuiltProgram("velmora")});
    return Spawn(std::move(args), "", std::move(env), "");
  }

 private:
  ProcessResult Spawn(std::vector<std::string> argv, const std::string& input,
                      std::map<std::string, std::optional<std::string>> env,
                      const std::string& workdir) const {
    env["VELMORA_HOME_DIR"] = home.path();
    env.try_emplace("VELMORA_SERVER_URL", server);
    env.try_emplace("VELMORA_API_KEY", "test-key");
    env.try_emplace("VELMORA_PROFILE", std::nullopt);
    return RunProcess(argv, {.env = env, .input = input, .workdir = workdir});
  }
};

// The recorded calls of one procedure ("CreateMemory", ...).
inline std::vector<nlohmann::json> CallsOf(const standin::StandIn& s, const std::string& method) {
  std::vector<nlohmann::json> out;
  for (auto& r : s.Records()) {
    if (r.value("method", "").ends_with("/" + method)) out.push_back(r);
  }
  return out;
}

// The memory ID printed by `memory create`.
inline std::string CreatedID(const std::string& out) {
  const std::string label = "ID:            ";
  size_t at = out.find("\n" + label);
  if (at == std::string::npos) return "";
  return out.substr(at + 1 + label.size(), 36);
}

// Names in dir that begin with prefix.
inline std::vector<std::string> FilesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.starts_with(prefix)) names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// Whether process pid holds a file below dir open (an unnamed one included),
// other than the file except.
inline bool HasFileOpenBelow(int pid, const std::string& dir, const std::string& except = "") {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  bool found = false;
  if (DIR* d = opendir(fds.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[4096];
      ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
      if (path.starts_with(dir + "/") && path != except) found = true;
    }
    closedir(d);
  }
  return found;
}

}  // namespace velmora::testing
