#include "commands/memory/batch_scan.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/memory_service.h"
#include "base/os_error.h"
#include "base/text.h"
#include "commands/memory/batch_file_queue.h"
#include "commands/memory/batch_shared.h"
#include "commands/memory/memory_common.h"
#include "commands/shared/content_files.h"
#include "net/context.h"
#include "state/user_file.h"
#include "tui/program.h"

namespace velmora::commands::memory {
namespace {

// Ends the walk when --max-files is reached; never reaches the user.
constexpr Sentinel errStopWalk{"stop directory walk"};

// The path cleaned the way the walk joins names: no empty, "." or ".."
// elements where they can be resolved lexically.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  for (auto& el : base::Split(p, "/")) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  out += base::Join(parts, "/");
  return out.empty() ? "." : out;
}

// Reads the whole regular file at path, refusing anything that turned into a
// link or special file since it was inspected.
Result<std::string> ReadRegularFile(const std::string& path) {
  int fd = state::OpenUserFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(base::OsErrorText("open", path, errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno;
    ::close(fd);
    return Fail(e != 0 ? base::OsErrorText("read", path, e)
                       : fmt::format("read {}: not a regular file", path));
  }
  // Read straight into the content, sized by what fstat says; a regular
  // file's read returns less than asked only at its end, so a file that
  // keeps its size takes one read. One that grows is read on to its end.
  const auto limit = static_cast<size_t>(createBatchMaxBytes);
  const auto expected =
      static_cast<size_t>(std::clamp<int64_t>(st.st_size, 0, createBatchMaxBytes));
  std::string data;
  size_t have = 0;
  while (true) {
    if (have == data.size()) {
      // A file that grows past the limit while read is cut just above it;
      // the batcher skips it.
      if (have > limit) break;
      size_t grow = have == 0 ? expected + 1 : std::max<size_t>(have, 65536);
      data.resize(std::min(have + grow, limit + 1));
    }
    ssize_t n = ::read(fd, data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(base::OsErrorText("read", path, e));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (have == expected && have < data.size()) break;
  }
  ::close(fd);
  data.resize(have);
  return data;
}

// A file at least this large is announced before it is read: reading it
// takes longer than an event costs.
constexpr int64_t kAnnounceBeforeReading = int64_t{1} << 20;
// The longest the screen's counters lag behind the scanner while it runs.
constexpr auto kCountersEvery = std::chrono::milliseconds(100);

struct scanState {
  const net::Context& ctx;
  const batchPipelineConfig& cfg;
  fileQueue& files;
  const shared::MediaTypes& mediaTypes;
  int discovered = 0;
  int queued = 0;
  // Counted but not yet reported to the screen.
  int unreportedDiscovered = 0;
  int unreportedQueued = 0;
  std::chrono::steady_clock::time_point reportedAt = std::chrono::steady_clock::now();
};

// Reports the counters gathered since the last report.
void ReportCounters(scanState& s) {
  if (s.unreportedDiscovered > 0) {
    emitEvent(s.ctx, s.cfg.eventCh.get(), fileDiscoveredMsg{s.unreportedDiscovered});
  }
  if (s.unreportedQueued > 0) {
    emitEvent(s.ctx, s.cfg.eventCh.get(), fileQueuedMsg{s.unreportedQueued});
  }
  s.unreportedDiscovered = 0;
  s.unreportedQueued = 0;
  s.reportedAt = std::chrono::steady_clock::now();
}

// Every other event of the scanner comes after the counters before it.
void PostScanEvent(scanState& s, tui::Msg event) {
  ReportCounters(s);
  emitEvent(s.ctx, s.cfg.eventCh.get(), std::move(event));
}

void PostScanFailure(scanState& s, const std::string& path, Error err) {
  PostScanEvent(s, fileScanFailedMsg{path, std::move(err)});
}

// Visits one path that is not a directory, or was inspected as one. Returns
// an error to end the walk.
Status VisitFile(scanState& s, const std::string& path, const std::string& rel,
                 const state::UserPathInfo& st) {
  if (!S_ISREG(st.mode)) return Ok();
  if (s.cfg.maxFiles > 0 && s.queued >= s.cfg.maxFiles) return Fail(Error::From(errStopWalk));
  ++s.discovered;
  ++s.unreportedDiscovered;
  if (st.size > createBatchMaxBytes) {
    PostScanEvent(
        s, fileScanSkippedMsg{path, fmt::format("file larger than {} bytes", createBatchMaxBytes)});
    return Ok();
  }
  // The relative path travels as the memory's file name, a Protocol Buffers
  // string, which holds only UTF-8: a file whose path is not fails alone (the
  // failure names its path), and the rest of its batch goes out.
  if (!base::ValidUTF8(rel)) {
    PostScanFailure(s, path, Error("invalid UTF-8 in file name"));
    return Ok();
  }
  if (st.size >= kAnnounceBeforeReading) ReportCounters(s);
  auto content = ReadRegularFile(path);
  if (!content) {
    PostScanFailure(s, path, content.error());
    return Ok();
  }
  batchFile f;
  f.path = path;
  f.relPath = rel;
  f.size = static_cast<int64_t>(content->size());
  f.content = std::move(*content);
  f.modTime = std::chrono::system_clock::time_point(std::chrono::seconds(st.mtime.tv_sec) +
                                                    std::chrono::nanoseconds(st.mtime.tv_nsec));
  f.mimeType = inferContentTypeFromFileName(path, s.mediaTypes);
  // Before the scanner waits for the batcher, the screen hears how far it got.
  if (!s.files.Put(s.ctx, std::move(f), [&s] { ReportCounters(s); })) return s.ctx.Err();
  ++s.queued;
  ++s.unreportedQueued;
  if (std::chrono::steady_clock::now() - s.reportedAt >= kCountersEvery) ReportCounters(s);
  return Ok();
}

// Depth first, a directory before its entries, entries in byte order of
// their names; links are never followed. Directories are listed, and their
// entries looked at, with the rights of the person the program acts for, so
// that no name the caller could not see reaches the summary.
Status Walk(scanState& s, const std::string& path, const std::string& rel,
            const state::UserPathInfo& st) {
  if (s.ctx.Done()) return s.ctx.Err();
  if (!S_ISDIR(st.mode)) return VisitFile(s, path, rel, st);
  auto listed = state::ListUserDir(path, [&s] { return s.ctx.Done(); });
  if (!listed) {
    if (s.ctx.Done()) return s.ctx.Err();
    PostScanFailure(s, path, listed.error());
    return Ok();
  }
  std::vector<state::UserDirEntry>& entries = *listed;
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& entry : entries) {
    std::string child = CleanPath(path + "/" + entry.name);
    std::string childRel = rel == "." ? entry.name : rel + "/" + entry.name;
    // The entries of a huge directory shrink as they are walked.
    std::string().swap(entry.name);
    if (s.ctx.Done()) return s.ctx.Err();
    if (entry.err != 0) {
      PostScanFailure(s, child, Error(base::OsErrorText("lstat", child, entry.err)));
      continue;
    }
    VELMORA_TRY(Walk(s, child, childRel, entry.info));
  }
  return Ok();
}

}  // namespace

Status scanFiles(const net::Context& ctx, const batchPipelineConfig& cfg, fileQueue& files) {
  const auto builtIn = cfg.mediaTypes ? nullptr : std::make_shared<const shared::MediaTypes>();
  scanState s{ctx, cfg, files, cfg.mediaTypes ? *cfg.mediaTypes : *builtIn};
  Status walked;
  state::UserPathInfo st;
  if (int err = state::LstatUserPath(cfg.dir, st, [&ctx] { return ctx.Done(); }); err != 0) {
    if (ctx.Done()) {
      walked = ctx.Err();
    } else {
      PostScanFailure(s, cfg.dir, Error(base::OsErrorText("lstat", cfg.dir, -err)));
    }
  } else {
    walked = Walk(s, cfg.dir, ".", st);
  }
  if (!walked && walked.error().Is(errStopWalk)) walked = Ok();
  PostScanEvent(s, scanCompleteMsg{s.discovered});
  files.Close();
  return walked;
}

}  // namespace velmora::commands::memory
