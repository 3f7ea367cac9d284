/*
 * Answers questions about the host from its files, environment variables and TCP ports, and can
 * put a user's docker directory on this process's PATH. The file probes join root and path through
 * HostPath and report failure in their result instead of throwing; the WSL and container checks
 * build on them. Nothing is cached, so an answer holds only for the moment of the call, and a port
 * found free can be taken before it is used.
 */
#include "host/probes.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "host/fs.h"
#include "host/process.h"
#include "host/runner.h"

namespace velmora::host {

namespace {

namespace fs = std::filesystem;

}  // namespace

HostView HostViewFrom(base::EnvLookup env) {
  HostView host{.root = "", .env = std::move(env)};
#if VELMORA_TEST_SEAMS
  host.root = host.Getenv("VELMORA_TEST_HOST_ROOT");
#endif
  return host;
}

// Plain concatenation on purpose: joining with the path operator / would drop root when path is
// absolute. So path must begin with a slash: "/tmp/x" and "/proc/version" give
// "/tmp/x/proc/version".
std::string HostPath(std::string_view root, std::string_view path) {
  return std::string(root) + std::string(path);
}

bool HostPathExists(std::string_view root, std::string_view path) {
  std::error_code ec;
  return fs::exists(fs::status(HostPath(root, path), ec));
}

bool HostPathIsDir(std::string_view root, std::string_view path) {
  std::error_code ec;
  return fs::is_directory(fs::status(HostPath(root, path), ec));
}

bool HostPathIsSocket(std::string_view root, std::string_view path) {
  std::error_code ec;
  return fs::is_socket(fs::status(HostPath(root, path), ec));
}

std::optional<std::string> ReadHostFile(std::string_view root, std::string_view path) {
  std::ifstream in(HostPath(root, path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Reads to the end rather than by file size, because files under /proc report size 0. An empty
  // file gives an empty string, not nullopt.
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

bool IsWSL(const HostView& host) {
  if (!host.Getenv("WSL_DISTRO_NAME").empty() || !host.Getenv("WSL_INTEROP").empty()) return true;
  std::optional<std::string> version = ReadHostFile(host.root, "/proc/version");
  if (!version) return false;
  // Lower-casing lets one search match "Microsoft" as well as "microsoft".
  std::string lower = base::ToLower(*version);
  return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

bool IsContainerOS(std::string_view root) {
  if (HostPathExists(root, "/etc/cos-release")) return true;
  if (HostPathExists(root, "/etc/bottlerocket-release")) return true;
  if (std::optional<std::string> osRelease = ReadHostFile(root, "/etc/os-release")) {
    for (const std::string& line : base::Split(*osRelease, "\n")) {
      // The whole line must match, so "ID_LIKE=cos" does not count.
      if (line == "ID=cos") return true;
    }
  }
  return HostPathExists(root, "/usr/share/google/cos");
}

// From 8080, ports 8080 to 9079 are tried; from 65000, end is 65535 and the last one tried is
// 65534. Comparing against 65535 - MaxPortScanRange avoids overflow in the addition for a huge
// start.
Result<int> FindAvailablePort(int start) {
  // The last port is left out of the scan even when the range would reach it.
  int end = start > 65535 - MaxPortScanRange ? 65535 : start + MaxPortScanRange;
  for (int port = start; port < end; ++port) {
    if (IsPortAvailable(port)) return port;
  }
  return Failf("no available port found in range {}-{}", start, end - 1);
}

void EnsureUserDockerOnPath(const base::EnvLookup& env) {
  // A docker already on the search path keeps its precedence, and PATH stays untouched.
  if (CommandExists("docker")) return;
  const std::string home = env("HOME");
  if (home.empty()) return;
  std::string bin = (fs::path(home) / "bin").string();
  std::error_code ec;
  if (!fs::exists(fs::status(fs::path(bin) / "docker", ec))) return;
  // Root must not pick up programs from a directory someone else controls.
  if (EffectiveUserIsRoot() && PathOwner(bin) != 0) return;
  PrependToSearchPath(bin);
}

}  // namespace velmora::host
