// The environment `velmora system install` and `system upgrade` run with in
// the end-to-end tests: the recording fakes of docker, sudo and cosign first
// on the search path, their record in a fake directory, the stand-in the fake
// compose starts, and none of the caller's own settings.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/run.h"

namespace velmora::testing {

using EnvMap = std::map<std::string, std::optional<std::string>>;

// A loopback port nothing listens on at the moment of asking.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The caller's variables an installation would otherwise read.
inline const std::vector<std::string>& InstallerUnset() {
  static const std::vector<std::string> names = {
      "VELMORA_PROFILE", "VELMORA_API_KEY", "VELMORA_SERVER_URL", "VELMORA_DB_PASSWORD",
      "SUDO_USER",       "SUDO_UID",        "SUDO_GID",           "GHCR_USER",
      "GHCR_PASSWORD",   "DOCKER_HOST",     "DOCKER_CONTEXT"};
  return names;
}

// Removes each of names from env.
inline void UnsetIn(EnvMap& env, const std::vector<std::string>& names) {
  for (const auto& v : names) env[v] = std::nullopt;
}

// The search path with the recording fakes in front of the caller's.
inline std::string FakesPath() {
  const char* path = std::getenv("PATH");
  return std::string(VELMORA_SOURCE_DIR) + "/tests/fakes/bin:" + (path ? path : "/bin");
}

// The environment of a run against the recording fakes: velmoraHome as the
// program's home, fakeDir for the fakes' record, and none of unset.
inline EnvMap InstallerEnv(const std::string& velmoraHome, const std::string& fakeDir,
                           const std::vector<std::string>& unset = InstallerUnset()) {
  EnvMap env{{"VELMORA_HOME_DIR", velmoraHome},
             {"VELMORA_FAKE_DIR", fakeDir},
             {"VELMORA_FAKE_STANDIN", BuiltProgram("velmora-standin")},
             {"PATH", FakesPath()}};
  UnsetIn(env, unset);
  return env;
}

// The arguments of an install that asks nothing, on the given ports.
inline std::vector<std::string> HandsfreeInstallArgs(const std::string& profile, int rest,
                                                     int grpc) {
  return {"system",         "install",
          "--handsfree",    "--skip-verify",
          "--tls-disabled", "--checkmark-logger",
          "--rest-port",    std::to_string(rest),
          "--grpc-port",    std::to_string(grpc),
          "--profile-name", profile};
}

// Stops every stand-in the fake compose started with its record in fakeDir.
inline void StopFakeStandIns(const std::string& fakeDir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(fakeDir, ec)) return;
  for (const auto& e : fs::directory_iterator(fakeDir, ec)) {
    if (e.path().extension() == ".pid") ::kill(std::stoi(ReadFile(e.path())), SIGTERM);
  }
}

}  // namespace velmora::testing
