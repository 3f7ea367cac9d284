// A small program the host runner tests drive. Run under another name (a
// symbolic link such as "sudo"), it prints that name and each argument on a
// line of its own. Otherwise the first argument picks what it does:
//   tee            copies standard input to standard output and to standard error
//   both CODE      writes two lines to each stream, then exits with CODE
//   stderr-only    writes two lines to standard error only
//   raise SIGNAL   kills itself with the signal (a number)
//   long N         writes one N-byte line and "after" to standard output
//   crlf           writes "a\r\nb\r\nlast" without a final line feed
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0) return false;
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool writeAll(int fd, std::string_view s) { return writeAll(fd, s.data(), s.size()); }

int tee() {
  static char buf[64 * 1024];
  for (;;) {
    ssize_t got = ::read(0, buf, sizeof buf);
    if (got == 0) return 0;
    if (got < 0) return 3;
    if (!writeAll(1, buf, size_t(got)) || !writeAll(2, buf, size_t(got))) return 4;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view self = argv[0];
  if (auto slash = self.rfind('/'); slash != std::string_view::npos) self.remove_prefix(slash + 1);
  if (self != "host_echo") {
    std::string out(self);
    out += '\n';
    for (int i = 1; i < argc; ++i) out += std::string(argv[i]) + "\n";
    return writeAll(1, out) ? 0 : 4;
  }
  if (argc < 2) return 2;
  std::string_view mode = argv[1];
  if (mode == "tee") return tee();
  if (mode == "both" && argc == 3) {
    writeAll(1, "out-1\n");
    writeAll(2, "err-1\n");
    writeAll(1, "out-2\n");
    writeAll(2, "err-2\n");
    return std::atoi(argv[2]);
  }
  if (mode == "stderr-only") {
    writeAll(2, "problem 1\nproblem 2\n");
    return 0;
  }
  if (mode == "raise" && argc == 3) {
    int sig = std::atoi(argv[2]);
    std::signal(sig, SIG_DFL);
    ::raise(sig);
    return 5;
  }
  if (mode == "long" && argc == 3) {
    std::string line(std::strtoul(argv[2], nullptr, 10), 'x');
    line += "\nafter\n";
    return writeAll(1, line) ? 0 : 4;
  }
  if (mode == "crlf") return writeAll(1, "a\r\nb\r\nlast") ? 0 : 4;
  return 2;
}
