#include "commands/memory/batch_log.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::commands::memory {

std::string escapeLogField(std::string_view field) {
  // The backslash first, on the raw text (it never occurs inside a multi-byte
  // character), so that a name holding "\x1b" as four characters and one
  // holding the control itself give different lines.
  std::string plain;
  plain.reserve(field.size());
  for (char c : field) {
    if (c == '\\') plain += '\\';
    plain += c;
  }
  return base::EscapeCell(plain);
}

logWriter::logWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  // Where the log ends now: a line that cannot be written whole is cut back
  // to here. A pipe or a device has no such place.
  struct stat st;
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end >= 0) lineEnd_ = end;
  }
}

void logWriter::WriteLine(const std::vector<std::string>& parts) {
  std::string line;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += '\t';
    line += escapeLogField(parts[i]);
  }
  line += '\n';
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ < 0) return;
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The upload goes on without this line; the run reports it at the end.
      if (!failure_) failure_ = writeFailure{w < 0 ? errno : EIO, 0};
      ++failure_->droppedLines;
      // What went in of the line is taken back, so the log still ends at a
      // line end (a full disk takes part of a line, then nothing more).
      if (n < line.size() && lineEnd_) {
        int cut;
        while ((cut = ::ftruncate(fd_, *lineEnd_)) < 0 && errno == EINTR) {
        }
        if (cut == 0) ::lseek(fd_, *lineEnd_, SEEK_SET);
      }
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (lineEnd_) *lineEnd_ += static_cast<off_t>(line.size());
}

std::optional<logWriter::writeFailure> logWriter::Failure() {
  std::lock_guard<std::mutex> l(mu_);
  return failure_;
}

void logWriter::Log(std::string_view status, std::string_view path, std::string_view detail) {
  WriteLine({formatLocalRFC3339(std::chrono::system_clock::now()), std::string(status),
             std::string(path), std::string(detail)});
}

void logWriter::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string formatLocalRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return fmt::format("{}{}{:02d}:{:02d}", buf, sign, off / 3600, (off % 3600) / 60);
}

}  // namespace velmora::commands::memory
