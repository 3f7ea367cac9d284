#include "host/probes.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "host/fs.h"
#include "host/process.h"
#include "host/runner.h"

namespace velmora::host {

namespace {

namespace fs = std::filesystem;

std::string initialHostFileRoot() {
#if VELMORA_TEST_SEAMS
  if (const char* root = std::getenv("VELMORA_TEST_HOST_ROOT"); root != nullptr) return root;
#endif
  return "";
}

std::string& hostFileRoot() {
  static std::string root = initialHostFileRoot();
  return root;
}

bool hostFileExists(std::string_view path) { return HostPathExists(path); }

std::optional<std::string> readHostFile(std::string_view path) { return ReadHostFile(path); }

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

void SetHostFileRoot(std::string root) { hostFileRoot() = std::move(root); }

std::string HostPath(std::string_view path) { return hostFileRoot() + std::string(path); }

bool HostPathExists(std::string_view path) {
  std::error_code ec;
  return fs::exists(fs::status(HostPath(path), ec));
}

bool HostPathIsDir(std::string_view path) {
  std::error_code ec;
  return fs::is_directory(fs::status(HostPath(path), ec));
}

bool HostPathIsSocket(std::string_view path) {
  std::error_code ec;
  return fs::is_socket(fs::status(HostPath(path), ec));
}

std::optional<std::string> ReadHostFile(std::string_view path) {
  std::ifstream in(HostPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::string LocalServerURL(int port, bool tlsDisabled) {
  return fmt::format("{}://localhost:{}", tlsDisabled ? "http" : "https", port);
}

bool IsVelmoraReady(int restPort, bool tlsDisabled) {
  return CheckVelmoraReady(restPort, std::chrono::seconds(2), tlsDisabled).has_value();
}

bool IsWSL() {
  if (envSet("WSL_DISTRO_NAME") || envSet("WSL_INTEROP")) return true;
  std::optional<std::string> version = readHostFile("/proc/version");
  if (!version) return false;
  std::string lower = base::ToLower(*version);
  return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

bool IsContainerOS() {
  if (hostFileExists("/etc/cos-release")) return true;
  if (hostFileExists("/etc/bottlerocket-release")) return true;
  if (std::optional<std::string> osRelease = readHostFile("/etc/os-release")) {
    for (const std::string& line : base::Split(*osRelease, "\n")) {
      if (line == "ID=cos") return true;
    }
  }
  return hostFileExists("/usr/share/google/cos");
}

Result<int> FindAvailablePort(int start) {
  // The last port is left out of the scan even when the range would reach it.
  int end = start > 65535 - MaxPortScanRange ? 65535 : start + MaxPortScanRange;
  for (int port = start; port < end; ++port) {
    if (IsPortAvailable(port)) return port;
  }
  return Failf("no available port found in range {}-{}", start, end - 1);
}

void EnsureUserDockerOnPath() {
  if (CommandExists("docker")) return;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  std::string bin = (fs::path(home) / "bin").string();
  std::error_code ec;
  if (!fs::exists(fs::status(fs::path(bin) / "docker", ec))) return;
  // Root must not pick up programs from a directory someone else controls.
  if (EffectiveUserIsRoot() && PathOwner(bin) != 0) return;
  PrependToSearchPath(bin);
}

}  // namespace velmora::host
