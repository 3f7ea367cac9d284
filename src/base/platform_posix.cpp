// The POSIX side of base/platform.h: getrandom, isatty and termios.
#include <errno.h>
#include <sys/random.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "base/platform.h"

namespace velmora::base::platform {
namespace {

// The system's text for errno, in the lower case of error messages.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

Result<std::string> ReadRandom(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Failf("reading random bytes: {}", ErrnoText(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

Result<std::string> ReadPasswordLine(int fd) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return Fail(ErrnoText(errno));
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) return Fail(ErrnoText(errno));

  std::string line;
  Result<std::string> result;
  while (true) {
    char c;
    const ssize_t r = read(fd, &c, 1);
    if (r == 1) {
      if (c == '\n') break;
      if (c == '\b') {
        if (!line.empty()) line.pop_back();
      } else if (c != '\r') {
        line += c;
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && !line.empty()) break;
    result = Fail(r == 0 ? std::string("EOF") : ErrnoText(errno));
    break;
  }
  tcsetattr(fd, TCSANOW, &saved);
  if (!result) return result;
  return line;
}

}  // namespace velmora::base::platform
