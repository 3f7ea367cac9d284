// Instructions executed by `velmora version` beside /bin/true, counted by
// callgrind in the same run: the start-up cost of a local command (static
// initialisation, building the tree, running, destroying it) free of timing
// noise. Skips when valgrind is not installed.
//
//   build/startup_instructions_bench
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

// Runs cmd through the shell and returns what it printed.
std::optional<std::string> capture(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (status == -1 || !WIFEXITED(status)) return std::nullopt;
  return out;
}

// The instruction count of one run of program, from callgrind's summary line
// ("Collected : N"); nothing when callgrind did not report one.
std::optional<long long> instructions(const std::string& program) {
  auto out = capture("valgrind --tool=callgrind --callgrind-out-file=/dev/null " + program +
                     " 2>&1 >/dev/null");
  if (!out) return std::nullopt;
  auto at = out->rfind("Collected : ");
  if (at == std::string::npos) return std::nullopt;
  return std::atoll(out->c_str() + at + 12);
}

}  // namespace

int main() {
  if (std::system("command -v valgrind >/dev/null 2>&1") != 0) {
    std::printf("valgrind is not installed: skipped\n");
    return 0;
  }
  // A home of its own, as on a machine with no profile yet.
  char home[] = "/tmp/velmora-bench-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  setenv("VELMORA_HOME_DIR", home, 1);
  const std::string velmora = std::string(VELMORA_TEST_BIN_DIR) + "/velmora version";
  auto ours = instructions(velmora);
  auto reference = instructions("/bin/true");
  std::filesystem::remove_all(home);
  if (!ours || !reference || *reference == 0) {
    std::fprintf(stderr, "callgrind gave no instruction count\n");
    return 1;
  }
  std::printf("%-16s %12lld instructions\n", "velmora version", *ours);
  std::printf("%-16s %12lld instructions\n", "/bin/true", *reference);
  std::printf("ratio            %12.1f\n", static_cast<double>(*ours) / *reference);
  return 0;
}
