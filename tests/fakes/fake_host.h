// A host made for one test: a search path that holds only the programs the
// test puts there (recording fakes, programs that merely exist, and the few
// system tools the fakes themselves need), a host-file root for /etc, /proc
// and /sys, a temporary directory and the fakes' log and state.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace velmora::fakes {

class FakeHost {
 public:
  FakeHost()
      : bin(dir / "bin"),
        fake(dir / "fake"),
        root(dir / "root"),
        tmp(dir / "tmp"),
        home(dir / "home") {
    for (const std::string& d : {bin, fake, root, tmp, home})
      std::filesystem::create_directories(d);
    // What the fakes and the scripts the installer runs rely on.
    for (const char* tool : {"bash", "cat", "cp", "mkdir", "sed", "head", "seq", "sleep", "setsid",
                             "rm", "nohup", "env", "dirname", "printf", "tr"}) {
      for (const char* d : {"/usr/bin/", "/bin/"}) {
        std::string p = std::string(d) + tool;
        if (::access(p.c_str(), X_OK) == 0) {
          std::filesystem::create_symlink(p, bin + "/" + tool);
          break;
        }
      }
    }
    Link({"_fake_common.sh", "_fake_simple"});
  }

  // Recording fakes of tests/fakes/bin, by name.
  void Link(std::initializer_list<std::string> names) {
    for (const std::string& n : names) {
      std::filesystem::create_symlink(FakesDir() + "/" + n, bin + "/" + n);
    }
  }
  // Programs that only need to be found on the search path.
  void Present(std::initializer_list<std::string> names) {
    for (const std::string& n : names) {
      velmora::testing::WriteFile(bin + "/" + n, "#!/bin/sh\nexit 0\n");
      ::chmod((bin + "/" + n).c_str(), 0755);
    }
  }
  // A file under the host-file root ("/etc/cos-release").
  void HostFile(const std::string& path, const std::string& content = "") {
    std::string p = root + path;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    velmora::testing::WriteFile(p, content);
  }
  // A listening Unix socket under the host-file root; it lives as long as
  // this object.
  void HostSocket(const std::string& path) {
    std::string p = root + path;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    p.copy(a.sun_path, sizeof a.sun_path - 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockets_.push_back(fd);
  }
  ~FakeHost() {
    for (int fd : sockets_) ::close(fd);
  }

  void State(const std::string& s) { velmora::testing::WriteFile(fake + "/state", s); }
  void AddState(const std::string& line) {
    std::string old = velmora::testing::PathExists(fake + "/state")
                          ? velmora::testing::ReadFile(fake + "/state")
                          : "";
    State(old + line + "\n");
  }
  // A download the fake curl and wget serve (by the last part of its address).
  void Serve(const std::string& name, const std::string& body) {
    std::filesystem::create_directories(fake + "/http");
    velmora::testing::WriteFile(fake + "/http/" + name, body);
  }
  std::string Calls() const {
    return velmora::testing::PathExists(fake + "/calls.log")
               ? velmora::testing::ReadFile(fake + "/calls.log")
               : "";
  }
  std::vector<std::string> CallLines() const {
    std::vector<std::string> out;
    std::istringstream in(Calls());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The environment a program under test runs with.
  std::map<std::string, std::optional<std::string>> Env() const {
    return {{"PATH", bin},
            {"VELMORA_FAKE_DIR", fake},
            {"VELMORA_TEST_HOST_ROOT", root},
            {"TMPDIR", tmp},
            {"HOME", home},
            {"VELMORA_FAKE_SH", "1"}};
  }
  // A copy of a program built beside the tests, inside this tree: a run as
  // another user cannot be sure of reaching the build directory.
  std::string Program(const std::string& name) const {
    return velmora::testing::CopyInto(velmora::testing::BuiltProgram(name), dir / "programs");
  }
  // Hands the whole tree to uid (for runs as an unprivileged user). The
  // recording fakes are copied in place of their links first, since the
  // checkout they live in may sit under a directory that user cannot enter.
  void GiveTo(uid_t uid) const {
    for (const auto& e : std::filesystem::directory_iterator(bin)) {
      if (!e.is_symlink()) continue;
      const std::filesystem::path target = std::filesystem::read_symlink(e.path());
      if (target.parent_path() != FakesDir()) continue;
      std::filesystem::remove(e.path());
      velmora::testing::CopyInto(target, bin);
    }
    ::chmod(dir.path().c_str(), 0755);
    // A failure shows in the test that needs the files to be the user's.
    (void)!::chown(dir.path().c_str(), uid, uid);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      (void)!::lchown(e.path().c_str(), uid, uid);
    }
  }

  static std::string FakesDir() { return std::string(VELMORA_SOURCE_DIR) + "/tests/fakes/bin"; }

  velmora::testing::TempDir dir;
  const std::string bin, fake, root, tmp, home;

 private:
  std::vector<int> sockets_;
};

}  // namespace velmora::fakes
