/*
 * Runs the host probes against small surroundings that the tests control: an HTTP fixture on a
 * local port, real loopback sockets, temporary directory trees and changed environment variables.
 * The host and docker tests share fixture classes whose SetUp first clears or replaces the
 * variables that the machine running the tests could supply. A test then builds its files or
 * sockets and calls the probe, which reads variables through base::ProcessEnv where it needs them.
 * Several tests change one thing and call the probe again, so their steps depend on what earlier
 * steps left behind.
 */
#include "host/probes.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fakes/http_fixture.h"
#include "host/host_test_util.h"
#include "support/run.h"
#include "support/scoped_env.h"

namespace velmora::host {
namespace {

using fakes::HttpFixture;
using testutil::ScopedEnv;
namespace fs = std::filesystem;

// --- readiness -------------------------------------------------------------

TEST(CheckVelmoraReadyTest, ReadyOnlyOnStatus200) {
  HttpFixture ok(HttpFixture::Reply(200, "OK", "ok"));
  EXPECT_TRUE(CheckVelmoraReady(ok.port(), std::chrono::seconds(5), true));
  EXPECT_TRUE(IsVelmoraReady(ok.port(), true));
  // Two recorded lines for two calls show that a successful check sends exactly one request and
  // that both functions ask for the same path.
  EXPECT_EQ(ok.RequestLines(),
            (std::vector<std::string>{"GET /readyz HTTP/1.1", "GET /readyz HTTP/1.1"}));

  HttpFixture starting(HttpFixture::Reply(503, "Service Unavailable", "not yet"));
  Status st = CheckVelmoraReady(starting.port(), std::chrono::seconds(5), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "health check returned status 503");
  EXPECT_FALSE(IsVelmoraReady(starting.port(), true));
}

TEST(CheckVelmoraReadyTest, SilentServerFailsWithinTheTimeLimit) {
  HttpFixture silent("");
  auto started = std::chrono::steady_clock::now();
  // The limit is 300 ms while the test accepts up to 2 s, which leaves room for a slow machine yet
  // still catches a check that ignores its limit.
  Status st = CheckVelmoraReady(silent.port(), std::chrono::milliseconds(300), true);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st);
  const std::string prefix =
      "health check failed: Get \"http://localhost:" + std::to_string(silent.port()) +
      "/readyz\": ";
  EXPECT_TRUE(st.error().message().starts_with(prefix)) << st.error().message();
  // Some cause must follow the prefix, but its wording is left open.
  EXPECT_GT(st.error().message().size(), prefix.size());
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(CheckVelmoraReadyTest, NoServerIsATransportFailure) {
  int port;
  {
    HttpFixture gone("");  // its port is closed again once it goes
    port = gone.port();
  }
  Status st = CheckVelmoraReady(port, std::chrono::seconds(2), true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("health check failed: ")) << st.error().message();
  EXPECT_FALSE(IsVelmoraReady(port, false));
}

// --- ports -------------------------------------------------------------------

// A listener on a loopback address at an ephemeral port; -1 as port when the
// host lacks the address family.
struct Listener {
  // Stays -1 only when no socket could be made. The destructor goes by this field and not by port,
  // so a socket whose bind failed is closed too.
  int fd = -1;
  // Set only after bind, listen and getsockname have all succeeded, so a positive value means that
  // something is listening there.
  int port = -1;
  explicit Listener(int family) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Zeroed storage leaves the port at 0, which makes bind pick a free ephemeral port. The type
    // is large enough for either address family.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    } else {
      int on = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
    }
    // The order matters: the port is chosen by bind, so getsockname can report it only afterwards.
    // No accept is needed, because the kernel completes connections into the backlog once the
    // socket listens.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return;
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(PortTest, APortTakenOnEitherLoopbackIsNotAvailable) {
  Listener v4(AF_INET);
  ASSERT_GT(v4.port, 0);
  EXPECT_FALSE(IsPortAvailable(v4.port));
  Result<int> next = FindAvailablePort(v4.port);
  ASSERT_TRUE(next) << next.error().message();
  // The starting port is taken, so the scan must move upwards, and its result must stay below the
  // start plus MaxPortScanRange.
  EXPECT_GT(*next, v4.port);
  EXPECT_LT(*next, v4.port + MaxPortScanRange);

  // Only the IPv6 loopback is taken: a wildcard IPv4 listen would still work,
  // so only the connection attempt to ::1 finds the port busy.
  Listener v6(AF_INET6);
  if (v6.port < 0) GTEST_SKIP() << "no IPv6 loopback on this host";
  EXPECT_FALSE(IsPortAvailable(v6.port));
  next = FindAvailablePort(v6.port);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(*next, v6.port);
}

TEST(PortTest, AFreePortIsAvailable) {
  int port;
  {
    // The listener closes at the end of the block, which leaves a port number that was free a
    // moment ago.
    Listener probe(AF_INET);
    port = probe.port;
  }
  ASSERT_GT(port, 0);
  EXPECT_TRUE(IsPortAvailable(port));
  // 0 and 65536 lie just outside the valid range of 1 to 65535.
  EXPECT_FALSE(IsPortAvailable(0));
  EXPECT_FALSE(IsPortAvailable(65536));
}

// The scan's upper end is capped at 65534. A start of 65535 therefore gives the empty range
// 65535-65534, and the result is an error that names both ends.
TEST(PortTest, ScanNeverReachesThePortAfter65534) {
  struct Case {
    int start;
    std::string message;
  };
  for (const Case& c : {Case{65535, "no available port found in range 65535-65534"},
                        Case{70000, "no available port found in range 70000-65534"}}) {
    Result<int> r = FindAvailablePort(c.start);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// --- kind of host --------------------------------------------------------------

class HostKindTest : public ::testing::Test {
 protected:
  // Either variable, inherited from a machine that is itself WSL, would decide the answer before
  // the test's own files could.
  void SetUp() override {
    env_.Unset("WSL_DISTRO_NAME");
    env_.Unset("WSL_INTEROP");
  }
  // The fixture tree as the host, with the variables set below.
  HostView View() const { return {.root = root_.path(), .env = base::ProcessEnv}; }

  // Parent directories are created first because the tree starts out empty. A second call with the
  // same path replaces the content, as the kernel version test needs.
  void Put(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(root_ / rel).parent_path());
    velmora::testing::WriteFile(root_ / rel, content);
  }

  velmora::testing::TempDir root_;
  ScopedEnv env_;
};

TEST_F(HostKindTest, WSLFromEnvironmentOrKernelVersion) {
  EXPECT_FALSE(IsWSL(View()));  // no /proc/version at all

  Put("proc/version", "Linux version 6.1.0-13-amd64 (debian-kernel@lists.debian.org)\n");
  EXPECT_FALSE(IsWSL(View()));
  env_.Set("WSL_INTEROP", "");  // set but empty does not count
  EXPECT_FALSE(IsWSL(View()));
  // The variable is enough by itself: proc/version still names an ordinary Debian kernel here.
  env_.Set("WSL_DISTRO_NAME", "Ubuntu");
  EXPECT_TRUE(IsWSL(View()));
  // Removed again so that the checks below depend on the kernel version alone. One text has only
  // "Microsoft" and the other only "WSL2", so either word suffices.
  env_.Unset("WSL_DISTRO_NAME");

  Put("proc/version", "Linux version 5.15.90.1-Microsoft-standard (gcc)\n");
  EXPECT_TRUE(IsWSL(View()));
  Put("proc/version", "Linux version 6.6.36-WSL2\n");
  EXPECT_TRUE(IsWSL(View()));
}

TEST_F(HostKindTest, ContainerOSFromItsMarkerFiles) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    bool containerOS;
  };
  // An empty cos-release counts, so presence matters and not content. In os-release a whole line
  // must read ID=cos: the quoted form, the longer ID=cosmos and the indented line are all
  // rejected.
  const std::vector<Case> cases = {
      {"ordinary host", {{"etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n"}}, false},
      {"nothing readable", {}, false},
      {"cos-release", {{"etc/cos-release", ""}}, true},
      {"bottlerocket", {{"etc/bottlerocket-release", "x"}}, true},
      {"os-release ID=cos",
       {{"etc/os-release", "NAME=\"Container-Optimized OS\"\nID=cos\n"}},
       true},
      {"quoted id", {{"etc/os-release", "ID=\"cos\"\n"}}, false},
      {"other id", {{"etc/os-release", "ID=cosmos\n ID=cos\n"}}, false},
      {"google cos directory", {{"usr/share/google/cos/marker", ""}}, true},
  };
  for (const Case& c : cases) {
    // A fresh tree for each case keeps one case's marker files from deciding the next.
    velmora::testing::TempDir tree;
    for (const auto& [rel, content] : c.files) {
      fs::create_directories(fs::path(tree / rel).parent_path());
      velmora::testing::WriteFile(tree / rel, content);
    }
    EXPECT_EQ(IsContainerOS(tree.path()), c.containerOS) << c.name;
  }
}

// --- a per-user docker ------------------------------------------------------------

class UserDockerTest : public ::testing::Test {
 protected:
  // The search path becomes one empty directory, so a docker installed on the machine running the
  // tests cannot be found.
  void SetUp() override {
    fs::create_directories(empty_path_dir_);
    env_.Set("PATH", empty_path_dir_);
    env_.Set("HOME", home_.path());
  }
  void PutUserDocker() {
    fs::create_directories(home_ / "bin");
    velmora::testing::WriteFile(home_ / "bin/docker", "#!/bin/sh\n");
    ::chmod((home_ / "bin/docker").c_str(), 0755);
  }
  // std::string must not be built from a null pointer; SetUp has set PATH, so getenv finds it.
  std::string Path() const { return std::getenv("PATH"); }

  velmora::testing::TempDir home_;
  velmora::testing::TempDir other_;
  // Built from other_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string empty_path_dir_ = other_ / "empty-bin";
  ScopedEnv env_;
};

TEST_F(UserDockerTest, HomeBinGoesInFrontWhenNoDockerIsOnThePath) {
  PutUserDocker();
  EnsureUserDockerOnPath(base::ProcessEnv);
  EXPECT_EQ(Path(), home_ / "bin" + ":" + empty_path_dir_);
}

TEST_F(UserDockerTest, PathIsLeftAloneOtherwise) {
  EnsureUserDockerOnPath(base::ProcessEnv);  // no docker anywhere
  EXPECT_EQ(Path(), empty_path_dir_);

  PutUserDocker();
  // The docker file now exists, but without HOME there is no home directory in which to look for
  // it.
  env_.Unset("HOME");
  EnsureUserDockerOnPath(base::ProcessEnv);
  EXPECT_EQ(Path(), empty_path_dir_);

  // A docker already on the path wins over the one in the home directory.
  env_.Set("HOME", home_.path());
  testutil::LinkHelper(empty_path_dir_, "docker");
  EnsureUserDockerOnPath(base::ProcessEnv);
  EXPECT_EQ(Path(), empty_path_dir_);
}

TEST_F(UserDockerTest, RootSkipsABinDirectoryItDoesNotOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  PutUserDocker();
  // 4321 is just an owner other than root. The directory and the docker in it are otherwise the
  // same as in the test where the path does change.
  ASSERT_EQ(::chown((home_ / "bin").c_str(), 4321, 4321), 0);
  EnsureUserDockerOnPath(base::ProcessEnv);
  EXPECT_EQ(Path(), empty_path_dir_);

  // Only the ownership changes back, and the same call now puts the directory in front, so the
  // owner alone made the difference.
  ASSERT_EQ(::chown((home_ / "bin").c_str(), 0, 0), 0);
  EnsureUserDockerOnPath(base::ProcessEnv);
  EXPECT_EQ(Path(), home_ / "bin" + ":" + empty_path_dir_);
}

}  // namespace
}  // namespace velmora::host
