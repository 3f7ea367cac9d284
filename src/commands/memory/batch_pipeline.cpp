#include "commands/memory/batch_pipeline.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/uuid.h"
#include "commands/memory/memory_common.h"
#include "net/call.h"
#include "net/rpc_client.h"
#include "state/user_file.h"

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

class stubBatchClient : public batchMemoryClient {
 public:
  explicit stubBatchClient(std::shared_ptr<api::MemoryServiceClient> c) : c_(std::move(c)) {}
  Result<std::unique_ptr<v1::BatchCreateMemoryResponse>> BatchCreateMemory(
      const net::Context& ctx, const v1::BatchCreateMemoryRequest& req) override {
    return c_->BatchCreateMemory(ctx, req);
  }
  Result<std::unique_ptr<v1::BatchGetMemoryResponse>> BatchGetMemory(
      const net::Context& ctx, const v1::BatchGetMemoryRequest& req) override {
    return c_->BatchGetMemory(ctx, req);
  }

 private:
  std::shared_ptr<api::MemoryServiceClient> c_;
};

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
                 const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Ok();
  if (s.cfg.maxFiles > 0 && s.queued >= s.cfg.maxFiles) return Fail(Error::From(errStopWalk));
  ++s.discovered;
  ++s.unreportedDiscovered;
  if (st.st_size > createBatchMaxBytes) {
    PostScanEvent(
        s, fileScanSkippedMsg{path, fmt::format("file larger than {} bytes", createBatchMaxBytes)});
    return Ok();
  }
  if (st.st_size >= kAnnounceBeforeReading) ReportCounters(s);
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
  f.modTime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  f.mimeType = inferContentTypeFromFileName(path);
  // Before the scanner waits for the batcher, the screen hears how far it got.
  if (!s.files.Put(s.ctx, std::move(f), [&s] { ReportCounters(s); })) return s.ctx.Err();
  ++s.queued;
  ++s.unreportedQueued;
  if (std::chrono::steady_clock::now() - s.reportedAt >= kCountersEvery) ReportCounters(s);
  return Ok();
}

// Depth first, a directory before its entries, entries in byte order of
// their names; links are never followed.
Status Walk(scanState& s, const std::string& path, const std::string& rel, const struct stat& st) {
  if (s.ctx.Done()) return s.ctx.Err();
  if (!S_ISDIR(st.st_mode)) return VisitFile(s, path, rel, st);
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
      PostScanFailure(s, path, Error(base::OsErrorText("open", path, errno)));
      return Ok();
    }
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) {
      PostScanFailure(s, path, Error(base::OsErrorText("readdirent", path, e)));
      return Ok();
    }
  }
  std::sort(names.begin(), names.end());
  for (auto& name : names) {
    std::string child = CleanPath(path + "/" + name);
    std::string childRel = rel == "." ? name : rel + "/" + name;
    std::string().swap(name);  // the names list of a huge directory shrinks as it is walked
    if (s.ctx.Done()) return s.ctx.Err();
    struct stat cst;
    if (::lstat(child.c_str(), &cst) != 0) {
      PostScanFailure(s, child, Error(base::OsErrorText("lstat", child, errno)));
      continue;
    }
    VELMORA_TRY(Walk(s, child, childRel, cst));
  }
  return Ok();
}

bool IsCancellation(const Error& e) {
  return e.Is(net::ErrCanceled) || e.kind() == ErrorKind::kCanceled || e.code() == 1;
}

std::string InvalidIDText(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return "<invalid-uuid:" + hex + ">";
}

}  // namespace

std::chrono::milliseconds batchPollInterval() {
  if (const char* v = std::getenv("VELMORA_BATCH_POLL_INTERVAL_MS"); v != nullptr && *v) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n > 0) return std::chrono::milliseconds(n);
  }
  return std::chrono::seconds(3);
}

std::shared_ptr<batchMemoryClient> newBatchMemoryClient(
    std::shared_ptr<api::MemoryServiceClient> client) {
  return std::make_shared<stubBatchClient>(std::move(client));
}

std::string escapeLogField(std::string_view field) {
  // The backslash and the tab first, on the raw text (neither occurs inside a
  // multi-byte character), so that a name holding "\x1b" as four characters
  // and one holding the control itself give different lines.
  std::string plain;
  plain.reserve(field.size());
  for (char c : field) {
    if (c == '\\') {
      plain += "\\\\";
    } else if (c == '\t') {
      plain += "\\t";
    } else {
      plain += c;
    }
  }
  return base::EscapeControls(plain);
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
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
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

void emitEvent(const net::Context& ctx, eventQueue* ch, tui::Msg event) {
  if (ch == nullptr) return;
  (void)ch->Put(ctx, std::move(event));
}

bool fileQueue::hasRoomFor(int64_t size) const {
  if (items_.empty()) return true;
  return static_cast<int>(items_.size()) < createBatchMaxFileCount &&
         bytes_ + size <= fileQueueMaxBytes;
}

bool fileQueue::readyForTaker() const {
  if (closed_) return true;
  if (items_.empty()) return false;
  return blockedPutters_ > 0 || static_cast<int>(items_.size()) >= createBatchMaxFileCount ||
         bytes_ >= fileQueueMaxBytes;
}

bool fileQueue::Put(const net::Context& ctx, batchFile f, const std::function<void()>& beforeWait) {
  const int64_t size = static_cast<int64_t>(f.content.size());
  net::Context::Registration reg;
  bool watched = false;
  std::unique_lock<std::mutex> l(mu_);
  if (!closed_ && !ctx.Done() && !hasRoomFor(size)) {
    if (beforeWait) {
      l.unlock();
      beforeWait();
      l.lock();
    }
    // The taker waits for a full queue; a putter that has to wait counts as
    // full, and is marked so before the lock is let go.
    ++blockedPutters_;
    if (takersWaiting_ > 0) takers_.notify_one();
    waitFor(l, putters_, puttersWaiting_, ctx, reg, watched,
            [&] { return closed_ || hasRoomFor(size); });
    --blockedPutters_;
  }
  if (closed_ || ctx.Done()) return false;
  items_.push_back(std::move(f));
  bytes_ += size;
  if (takersWaiting_ > 0 && readyForTaker()) takers_.notify_one();
  return true;
}

fileQueue::Got fileQueue::TakeAll(const net::Context& ctx, std::vector<batchFile>& out) {
  net::Context::Registration reg;
  bool watched = false;
  std::unique_lock<std::mutex> l(mu_);
  waitFor(l, takers_, takersWaiting_, ctx, reg, watched, [&] { return readyForTaker(); });
  if (ctx.Done()) return Got::kCanceled;
  if (items_.empty()) return Got::kClosed;
  for (auto& f : items_) out.push_back(std::move(f));
  items_.clear();
  bytes_ = 0;
  if (puttersWaiting_ > 0) putters_.notify_all();
  return Got::kFiles;
}

void fileQueue::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  takers_.notify_all();
  putters_.notify_all();
}

Status scanFiles(const net::Context& ctx, const batchPipelineConfig& cfg, fileQueue& files) {
  scanState s{ctx, cfg, files};
  Status walked;
  struct stat st;
  if (::lstat(cfg.dir.c_str(), &st) != 0) {
    PostScanFailure(s, cfg.dir, Error(base::OsErrorText("lstat", cfg.dir, errno)));
  } else {
    walked = Walk(s, cfg.dir, ".", st);
  }
  if (!walked && walked.error().Is(errStopWalk)) walked = Ok();
  PostScanEvent(s, scanCompleteMsg{s.discovered});
  files.Close();
  return walked;
}

void batchFiles(const net::Context& ctx, const batchPipelineConfig& cfg, fileQueue& files,
                Chan<uploadBatch>& batches, const std::function<void()>& beforePut) {
  uploadBatch open;
  bool stopped = false;
  auto handOver = [&] {
    if (beforePut) beforePut();
    if (!batches.Put(ctx, std::move(open))) return false;
    open = uploadBatch{};
    return true;
  };
  std::vector<batchFile> taken;
  while (!stopped) {
    taken.clear();
    auto got = files.TakeAll(ctx, taken);
    if (got != fileQueue::Got::kFiles) {
      stopped = got == fileQueue::Got::kCanceled;
      break;
    }
    for (auto& f : taken) {
      int64_t len = static_cast<int64_t>(f.content.size());
      if (len > createBatchMaxBytes) {
        emitEvent(ctx, cfg.eventCh.get(),
                  fileScanSkippedMsg{
                      f.path, fmt::format("file larger than {} bytes", createBatchMaxBytes)});
        continue;
      }
      if (!open.files.empty() && open.totalBytes + len > createBatchMaxBytes && !handOver()) {
        stopped = true;
        break;
      }
      open.totalBytes += len;
      open.files.push_back(std::move(f));
      // A full batch goes out at once; the next file could not join it.
      if (static_cast<int>(open.files.size()) >= createBatchMaxFileCount && !handOver()) {
        stopped = true;
        break;
      }
    }
  }
  if (!stopped && !open.files.empty()) (void)handOver();
  batches.Close();
}

Status processBatch(const net::Context& ctx, const batchPipelineConfig& cfg, uploadBatch batch) {
  eventQueue* events = cfg.eventCh.get();
  if (cfg.dryRun) {
    emitEvent(ctx, events, batchUploadResultMsg{static_cast<int>(batch.files.size()), {}, {}});
    return Ok();
  }
  v1::BatchCreateMemoryRequest req;
  for (auto& f : batch.files) {
    v1::CreateMemoryRequest* r = req.add_requests();
    r->set_space_id(cfg.spaceID);
    // The content moves into the request: a file is never held twice.
    r->set_original_content(std::move(f.content));
    r->set_content_type(f.mimeType);
    r->set_extract_page_images(cfg.extractPageImages);
    if (cfg.chunkingConfig) *r->mutable_chunking_config() = *cfg.chunkingConfig;
    (*r->mutable_metadata()->mutable_fields())["filename"].set_string_value(f.relPath);
  }
  auto authed = net::addAuthHeader(ctx, cfg.apiKey);
  if (!authed) return Fail(authed.error());

  net::Options opts;
  opts.Operation = "create memories";
  opts.Resource = "space";
  opts.ResourceID = cfg.spaceIDText;
  opts.MaxRateLimitRetries = 1;
  auto resp = net::Invoke(
      *authed, [&](const net::Context& c) { return cfg.client->BatchCreateMemory(c, req); }, opts);
  req.Clear();  // the contents are not needed any more

  batchUploadResultMsg result;
  if (!resp) {
    const std::string reason = resp.error().message();
    for (const auto& f : batch.files) {
      result.failures.push_back({f.path, reason});
      if (cfg.logger) cfg.logger->Log("FAILED", f.path, reason);
    }
    emitEvent(ctx, events, std::move(result));
    return Ok();
  }
  const auto& results = (*resp)->results();
  for (size_t i = 0; i < batch.files.size(); ++i) {
    const batchFile& f = batch.files[i];
    const v1::MemoryOrStatus* r =
        i < static_cast<size_t>(results.size()) ? &results[static_cast<int>(i)] : nullptr;
    if (r != nullptr && r->has_memory()) {
      const v1::Memory& m = r->memory();
      trackedMemory t;
      auto text = base::uuidBytesToString(m.memory_id());
      t.validID = text.has_value();
      t.idStr = text ? *text : InvalidIDText(m.memory_id());
      t.idBytes = m.memory_id();
      t.status = m.processing_status();
      t.path = f.path;
      if (cfg.logger) cfg.logger->Log("OK", f.path, t.idStr);
      result.memoryIDs.push_back(std::move(t));
      ++result.successCount;
    } else if (r != nullptr && r->has_status()) {
      std::string reason = r->status().message();
      if (r->status().details_size() > 0) {
        reason = fmt::format("{} ({})", reason, r->status().details(0).type_url());
      }
      if (cfg.logger) cfg.logger->Log("FAILED", f.path, reason);
      result.failures.push_back({f.path, std::move(reason)});
    } else {
      // No result for this file: it is a failure, never silently lost.
      if (cfg.logger) cfg.logger->Log("FAILED", f.path, kNoResultReason);
      result.failures.push_back({f.path, kNoResultReason});
    }
  }
  if (!result.memoryIDs.empty() && cfg.pollerInputCh) {
    (void)cfg.pollerInputCh->Put(ctx, result.memoryIDs);
  }
  emitEvent(ctx, events, std::move(result));
  return Ok();
}

Status runBatchPipeline(const net::Context& runCtx, const batchPipelineConfig& cfg) {
  // The stages run under a context of their own, so that a fatal worker error
  // stops them without cancelling the run (the screen must still hear of it).
  auto [ctx, cancel] = runCtx.WithCancel();
  fileQueue files;
  Chan<uploadBatch> batches(0);
  base::FirstError firstErr;
  // A stage that fails for good (a thread or memory that cannot be had, a
  // fatal worker error) stops the others.
  auto fatal = [&, cancel = cancel](const Error& e) {
    firstErr.Keep(e);
    cancel();
  };
  auto guarded = [&](const std::function<Status()>& stage) {
    if (auto st = base::RunCatching(stage); !st) fatal(st.error());
  };

  auto worker = [&, ctx = ctx] {
    guarded([&]() -> Status {
      while (true) {
        auto got = batches.Take(ctx);
        if (got.got != Chan<uploadBatch>::Got::kValue) return Ok();
        if (ctx.Done()) return Ok();
        emitEvent(ctx, cfg.eventCh.get(), workerDeltaMsg{+1});
        auto st = processBatch(ctx, cfg, std::move(*got.value));
        emitEvent(ctx, cfg.eventCh.get(), workerDeltaMsg{-1});
        if (!st) return st;
      }
    });
  };
  // Workers start as batches come and none is free to take one, up to
  // --parallel: never more workers than batches. Only the batcher's thread
  // starts them; they are joined after it has ended.
  const int parallel = std::max(1, cfg.parallel);
  std::vector<std::thread> workers;
  auto workerForNextBatch = [&, ctx = ctx] {
    if (!ctx.Done() && static_cast<int>(workers.size()) < parallel &&
        batches.WaitingTakers() == 0) {
      auto started = base::StartThread(worker);
      if (!started) {
        fatal(started.error());
        return;
      }
      try {
        workers.push_back(std::move(*started));
      } catch (...) {
        // No room to keep it: the run stops, and the worker with it.
        fatal(base::ExceptionError(std::current_exception()));
        started->join();
      }
    }
  };

  auto joinAll = [&](std::optional<std::thread>& t) {
    if (t && t->joinable()) t->join();
  };
  std::optional<std::thread> scanner, batcher;
  if (auto t = base::StartThread([&, ctx = ctx] {
        guarded([&]() -> Status {
          auto st = scanFiles(ctx, cfg, files);
          if (!st && !IsCancellation(st.error())) return st;
          return Ok();
        });
      })) {
    scanner = std::move(*t);
    if (auto b = base::StartThread([&, ctx = ctx] {
          guarded([&]() -> Status {
            batchFiles(ctx, cfg, files, batches, workerForNextBatch);
            return Ok();
          });
        })) {
      batcher = std::move(*b);
    } else {
      fatal(b.error());
    }
  } else {
    fatal(t.error());
  }
  joinAll(scanner);
  joinAll(batcher);
  for (auto& w : workers) w.join();
  cancel();
  if (cfg.pollerInputCh) cfg.pollerInputCh->Close();
  if (auto e = firstErr.Get()) return Fail(*e);
  return Ok();
}

void runMemoryPoller(const net::Context& ctx, const memoryPollerConfig& cfg) {
  struct entry {
    trackedMemory m;
    bool final = false;     // no more polling (status result or invalid ID)
    bool reported = false;  // its failure was handed to the screen
    std::string reason;
  };
  std::map<std::string, entry> table;
  bool inputClosed = false;
  int failedCycles = 0;
  eventQueue* events = cfg.eventCh.get();
  using clock = std::chrono::steady_clock;
  auto nextTick = clock::now() + cfg.interval;

  auto isFinal = [](v1::ProcessingStatus s) { return s == v1::COMPLETED || s == v1::FAILED; };

  // Returns true when the poller should end.
  auto cycle = [&]() -> bool {
    serverStatsMsg stats;
    if (table.empty()) {
      stats.done = inputClosed;
      emitEvent(ctx, events, std::move(stats));
      return inputClosed;
    }
    std::vector<entry*> ask;
    for (auto& [id, e] : table) {
      if (!e.final) ask.push_back(&e);
    }
    bool anyOK = ask.empty();
    std::optional<Error> lastErr;
    for (size_t from = 0; from < ask.size(); from += createBatchMaxStatusIDs) {
      size_t to = std::min(ask.size(), from + createBatchMaxStatusIDs);
      v1::BatchGetMemoryRequest req;
      for (size_t i = from; i < to; ++i) req.add_memory_ids(ask[i]->m.idBytes);
      auto authed = net::addAuthHeader(ctx, cfg.apiKey);
      if (!authed) {
        lastErr = authed.error();
        continue;
      }
      auto resp = cfg.client->BatchGetMemory(*authed, req);
      if (!resp) {
        if (ctx.Done()) return true;
        lastErr = resp.error();
        continue;
      }
      anyOK = true;
      const auto& results = (*resp)->results();
      for (int i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        if (r.has_memory()) {
          auto text = base::uuidBytesToString(r.memory().memory_id());
          if (!text) continue;
          auto it = table.find(*text);
          if (it == table.end() || it->second.final) continue;
          it->second.m.status = r.memory().processing_status();
        } else if (r.has_status() && from + static_cast<size_t>(i) < to) {
          // Results come in the order of the asked IDs: a status there is
          // that memory's final failure.
          entry* e = ask[from + static_cast<size_t>(i)];
          e->final = true;
          e->m.status = v1::FAILED;
          e->reason = r.status().message();
          if (e->reason.empty()) e->reason = "status unavailable";
        }
      }
    }
    failedCycles = anyOK ? 0 : failedCycles + 1;
    bool allFinal = true;
    for (auto& [id, e] : table) {
      switch (e.m.status) {
        case v1::PROCESSING:
          ++stats.processing;
          break;
        case v1::COMPLETED:
          ++stats.completed;
          break;
        case v1::FAILED:
          ++stats.failed;
          if (!e.reported) {
            e.reported = true;
            stats.failures.push_back(
                {e.m.path, e.reason.empty() ? std::string("processing failed") : e.reason});
          }
          break;
        default:
          ++stats.pending;
      }
      if (!isFinal(e.m.status)) allFinal = false;
    }
    stats.done = inputClosed && allFinal;
    bool giveUp = !stats.done && failedCycles >= createBatchMaxFailedPolls;
    if (giveUp) {
      stats.err =
          Error::Wrap(fmt::format("failed to get memory status {} times in a row", failedCycles),
                      lastErr.value_or(Error("unknown error")));
    }
    bool end = stats.done || giveUp;
    emitEvent(ctx, events, std::move(stats));
    return end;
  };

  while (!ctx.Done()) {
    auto got =
        cfg.inputCh->Take(ctx, inputClosed ? std::optional(nextTick) : std::optional(nextTick));
    using G = pollerQueue::Got;
    if (got.got == G::kCanceled) return;
    if (got.got == G::kTimeout) {
      nextTick = clock::now() + cfg.interval;
      if (cycle()) return;
      continue;
    }
    if (got.got == G::kClosed) {
      if (!inputClosed) {
        inputClosed = true;
        if (table.empty()) {
          emitEvent(ctx, events, serverStatsMsg{.done = true});
          return;
        }
      }
      // Closed: only the ticker remains.
      auto left = nextTick - clock::now();
      if (left > clock::duration::zero() && !ctx.Sleep(left)) return;
      nextTick = clock::now() + cfg.interval;
      if (cycle()) return;
      continue;
    }
    for (auto& m : *got.value) {
      entry e;
      e.m = m;
      if (!m.validID) {
        // An ID that never converts can never be asked about: failed at once.
        e.final = true;
        e.m.status = v1::FAILED;
        e.reason = "server returned an invalid memory ID";
      }
      table[m.idStr] = std::move(e);
    }
    if (cycle()) return;
  }
}

}  // namespace velmora::commands::memory
