// Wall time of a whole handsfree installation against the recording fakes,
// split per step, with the readiness wait excluded; beside it, in the same
// run, the time of one call of the fake docker (the unit the steps that run
// docker pay for the fake itself).
//
//   build/install_bench [runs]        (default 5)
//
// Each installation runs in a child process of its own (the packages plan
// once per process) against a fresh home directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>

#include "host/executor.h"
#include "install/installer.h"
#include "install/lock.h"
#include "install/loggers/loggers.h"
#include "install/velmora.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Binding to port 0 makes the kernel pick an unused loopback port, and getsockname reads back
// which one. The socket is closed before the return, so the caller gets a number and not a
// reservation.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel stores the port in network byte order, so it is converted before use as an integer.
  return ntohs(a.sin_port);
}

// Times every stage from its start to its completion; output is dropped.
class TimingLogger : public velmora::install::CheckmarkLogger {
 public:
  TimingLogger(std::ostream& sink) : CheckmarkLogger(false, false, {&sink, &sink}) {}
  void StageStart(std::string_view s) override {
    current_ = std::string(s);
    start_ = Clock::now();
  }
  // Takes the time since the latest StageStart. Only one start time is held, so a stage must
  // complete before the next one starts. Neither override calls the base class, which is why the
  // stages print nothing.
  void StageComplete(std::string_view s) override {
    times.emplace_back(std::string(s),
                       std::chrono::duration<double, std::milli>(Clock::now() - start_).count());
  }
  // One name and duration in milliseconds for each completed stage, in order of completion. A
  // stage that starts but does not complete leaves no entry.
  std::vector<std::pair<std::string, double>> times;

 private:
  std::string current_;
  Clock::time_point start_;
};

// std::system goes through a shell, so the result includes the shell's own start. PATH must
// already begin with the fakes directory, or a real docker would be timed.
double runFakeDocker() {
  auto t0 = Clock::now();
  int rc = std::system("docker info >/dev/null 2>&1");
  (void)rc;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // scripts/bench passes benchmark flags; only a plain number counts.
  int runs = argc > 1 ? std::atoi(argv[1]) : 0;
  // atoi yields 0 for text such as a benchmark flag, so that case falls back to 5 as well.
  if (runs < 1) runs = 5;
  std::string self = fs::canonical("/proc/self/exe").parent_path().string();
  std::string source = fs::path(__FILE__).parent_path().parent_path().string();
  fs::path work = fs::temp_directory_path() / ("velmora-install-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  // The fakes come first in PATH so that a lookup of docker finds them before an installed one.
  std::string path = source + "/tests/fakes/bin:" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("VELMORA_FAKE_DIR", (work / "fake").c_str(), 1);
  ::setenv("VELMORA_FAKE_STANDIN", (self + "/velmora-standin").c_str(), 1);
  ::unsetenv("GHCR_USER");

  std::map<std::string, std::vector<double>> perStep;
  std::vector<double> totals, dockerCalls;
  for (int i = 0; i < runs; ++i) {
    dockerCalls.push_back(runFakeDocker());
    std::string home = (work / ("home-" + std::to_string(i))).string();
    std::string out = (work / ("times-" + std::to_string(i))).string();
    pid_t pid = fork();
    if (pid == 0) {
      ::setenv("VELMORA_HOME_DIR", home.c_str(), 1);
      velmora::install::InstallOptions o;
      o.VelmoraDir = home;
      o.Platform = "linux-amd64";
      o.DBPassword = "bench-password-0001";
      o.TLSDisabled = true;
      o.SkipVerify = true;
      o.UseCheckmarkLogger = true;
      o.RESTPort = freePort();
      o.GRPCPort = freePort();
      o.ProfileName = "bench";
      o.InstallDir = home + "/installs/local-docker/bench";
      std::ostringstream sink;
      auto logger = std::make_shared<TimingLogger>(sink);
      o.Host = {.env = velmora::base::ProcessEnv};
      // The executor is built from o.Host.env, so o.Host has to be filled in first.
      o.Executor = velmora::host::NewExecutor(o.NoSudo, o.Host.env, o.Ctx);
      auto pkg = velmora::install::NewVelmoraPackage(o.Host, o.Ctx);
      velmora::install::Installer inst({pkg}, logger, &o);
      auto st =
          velmora::install::WithInstallLock(o.ProfileName, o.Host.env, [&] { return inst.run(); });
      // The child reports through this file, one line per stage as name, tab, milliseconds. An
      // error line goes first, so the parent stops before it reads any timings.
      std::ofstream f(out);
      if (!st) {
        f << "error\t" << st.error().message() << "\n";
      }
      for (auto& [name, ms] : logger->times) f << name << "\t" << ms << "\n";
      f.close();
      // _exit skips the exit handlers and stdio buffers inherited from the parent. It also skips
      // local destructors, so the file is closed explicitly above.
      _exit(st ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream f(out);
    double total = 0;
    for (std::string line; std::getline(f, line);) {
      auto tab = line.find('\t');
      std::string name = line.substr(0, tab);
      if (name == "error") {
        std::fprintf(stderr, "install failed: %s\n", line.substr(tab + 1).c_str());
        return 1;
      }
      double ms = std::stod(line.substr(tab + 1));
      perStep[name].push_back(ms);
      // The readiness wait keeps its own row in the table but stays out of the total.
      if (name != "Wait For Server") total += ms;
    }
    totals.push_back(total);
  }
  // Stop the stand-ins the fake compose started.
  for (const auto& e : fs::directory_iterator(work / "fake")) {
    if (e.path().extension() == ".pid") {
      std::ifstream p(e.path());
      int spid = 0;
      p >> spid;
      // The check matters because kill with pid 0 would signal this process's whole group.
      if (spid > 0) ::kill(spid, SIGTERM);
    }
  }
  // Sorts a copy and takes the upper middle value: index 2 of 5 samples, and also index 2 of 4.
  // The vector must not be empty, which holds for the totals because runs is at least 1.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double unit = median(dockerCalls);
  std::printf("handsfree install against the fakes, median of %d runs\n", runs);
  std::printf("one fake docker call: %.1f ms\n\n", unit);
  std::printf("%-40s %10s %12s\n", "step", "ms", "fake calls");
  // The map is ordered by name, so rows print alphabetically and not in the order the stages ran.
  // A step of 60 ms with a docker call of 20 ms shows as 3.00 fake calls.
  for (auto& [name, v] : perStep) {
    std::printf("%-40s %10.1f %12.2f%s\n", name.c_str(), median(v), median(v) / unit,
                name == "Wait For Server" ? "  (excluded)" : "");
  }
  std::printf("%-40s %10.1f %12.2f\n", "total without the readiness wait", median(totals),
              median(totals) / unit);
  fs::remove_all(work);
  return 0;
}
