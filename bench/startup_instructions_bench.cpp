// Instructions executed by `velmora version`, its `--help` and the completion
// of a family's flags beside /bin/true and a trivial C++ program, counted by
// callgrind in the same run: the start-up cost of a local command (static
// initialisation, building what it runs, running) free of timing noise.
// Skips when valgrind is not installed.
//
//   build/startup_instructions_bench
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
  const std::string bin = std::string(VELMORA_TEST_BIN_DIR) + "/";
  const std::string velmora = bin + "velmora ";
  // A local command, then the completion of a family's flags, which builds
  // that family's commands and no other.
  struct Row {
    const char* label;
    std::string program;
    std::optional<long long> count;
  };
  Row rows[] = {
      {"/bin/true", "/bin/true", {}},
      {"trivial program", bin + "bench_trivial", {}},
      {"version", velmora + "version", {}},
      {"--help", velmora + "--help", {}},
      {"complete memory", velmora + "__complete memory create --", {}},
      {"complete space", velmora + "__complete space create --", {}},
      {"complete system", velmora + "__complete system install --", {}},
  };
  for (Row& row : rows) row.count = instructions(row.program);
  std::filesystem::remove_all(home);
  for (const Row& row : rows) {
    if (!row.count) {
      std::fprintf(stderr, "callgrind gave no instruction count for %s\n", row.label);
      return 1;
    }
  }
  const long long reference = *rows[0].count;
  const long long version = *rows[2].count;
  for (const Row& row : rows) {
    std::printf("%-16s %12lld instructions  %6.1fx /bin/true", row.label, *row.count,
                static_cast<double>(*row.count) / static_cast<double>(reference));
    if (std::string_view(row.label).starts_with("complete"))
      std::printf("  version %+lld", *row.count - version);
    std::printf("\n");
  }
  return 0;
}
