// Small facts about this host that the installer needs: is the local server
// ready, what kind of host is this, which TCP ports are free, and a per-user
// docker program on the search path.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/environ.h"
#include "base/error.h"

namespace velmora::host {

// How many ports FindAvailablePort tries at most.
inline constexpr int MaxPortScanRange = 1000;

// "http://localhost:<port>" when TLS is disabled, else "https://...".
std::string LocalServerURL(int port, bool tlsDisabled);

// One GET of <scheme>://localhost:<restPort>/readyz within timeout (the
// certificate of a local server is not verified). Success only for status 200.
Status CheckVelmoraReady(int restPort, std::chrono::nanoseconds timeout, bool tlsDisabled);

// CheckVelmoraReady with a 2-second limit.
bool IsVelmoraReady(int restPort, bool tlsDisabled);

// The host as the probes see it: host files such as /proc/version and
// /etc/os-release are read under root (empty means the real root; tests
// point it at a fixture tree), and variables are read through env (an unset
// lookup sees no variable at all).
struct HostView {
  std::string root;
  base::EnvLookup env;

  // The variable's value, "" when it is not set.
  std::string Getenv(const char* name) const { return env ? env(name) : std::string(); }
};

// The host as the program's entry sees it through env: the real root, or in a
// build with test seams the one VELMORA_TEST_HOST_ROOT names.
HostView HostViewFrom(base::EnvLookup env);

// An absolute host path as it is read: under the host-file root.
std::string HostPath(std::string_view root, std::string_view path);
// The path's status can be read (links followed).
bool HostPathExists(std::string_view root, std::string_view path);
bool HostPathIsDir(std::string_view root, std::string_view path);
bool HostPathIsSocket(std::string_view root, std::string_view path);
// The whole file, or none when it cannot be read.
std::optional<std::string> ReadHostFile(std::string_view root, std::string_view path);

// The host is Windows Subsystem for Linux.
bool IsWSL(const HostView& host);

// The host is a container-optimised OS.
bool IsContainerOS(std::string_view root);

// Nothing answers on the loopback addresses at port, and it can be listened
// on for IPv4 (and for IPv6 where the host has it).
bool IsPortAvailable(int port);

// The first free port from start upward, trying at most MaxPortScanRange and
// never 65535; "no available port found in range %d-%d" when none is free.
Result<int> FindAvailablePort(int start);

// When no docker program is on the search path but the home directory's bin
// (HOME as env gives it) holds one, puts that bin directory in front of PATH
// for this process. As root, a bin directory not owned by root is left out.
void EnsureUserDockerOnPath(const base::EnvLookup& env);

}  // namespace velmora::host
