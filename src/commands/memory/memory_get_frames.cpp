// The stages of a download's frames, and the copy that feeds them.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/std_streams.h"
#include "commands/memory/memory_commands.h"
#include "commands/memory/memory_get_frames.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "state/output_file.h"

namespace velmora::commands::memory {

memoryFrameStage::~memoryFrameStage() {
  Drop();
  if (thread_.joinable()) thread_.join();
}

Status memoryFrameStage::Start() {
  auto started = base::StartThread([this] { run(); }, &errors_);
  if (!started) return std::unexpected(started.error());
  thread_ = std::move(*started);
  return Ok();
}

void memoryFrameStage::SetWork(Work work) {
  std::lock_guard lock(mu_);
  work_ = std::move(work);
}

bool memoryFrameStage::Put(std::string frame) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return stopped_ || waiting_ + frame.size() <= kWaiting; });
  if (stopped_) return false;
  waiting_ += frame.size();
  queue_.push_back(std::move(frame));
  ready_.notify_one();
  return true;
}

void memoryFrameStage::Drop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  queue_.clear();
  ready_.notify_all();
  room_.notify_all();
}

Status memoryFrameStage::Finish() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  if (auto e = errors_.Get()) return Fail(*e);
  return result_;
}

void memoryFrameStage::run() {
  for (;;) {
    std::string frame;
    const Work* work = nullptr;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return stopped_ || closed_ || !queue_.empty(); });
      if (stopped_ || queue_.empty()) return;
      frame = std::move(queue_.front());
      queue_.pop_front();
      work = &work_;
    }
    const size_t size = frame.size();
    // Work that throws (memory that cannot be had) fails as any other, so
    // that what waits for room is woken.
    Status done = Ok();
    try {
      done = (*work)(frame);
    } catch (...) {
      done = Fail(base::ExceptionError(std::current_exception()));
    }
    std::lock_guard lock(mu_);
    waiting_ -= size;
    if (!done) {
      result_ = std::move(done);
      stopped_ = true;
      queue_.clear();
    }
    room_.notify_all();
    if (stopped_) return;
  }
}

Status memoryFrameWriter::Start() {
  VELMORA_TRY(flush_.Start());
  VELMORA_TRY(write_.Start());
  return hash_.Start();
}

void memoryFrameWriter::Begin(std::ostream& out, EVP_MD_CTX* digest) {
  // Into a regular file, the system is asked to start writing each stretch
  // out as soon as it is written, so that the disk works while the next
  // frames arrive and the sync before the rename finds little left to do.
  int fd = -1;
  if (const auto* buf = dynamic_cast<const base::FdWriteBuf*>(out.rdbuf()); buf != nullptr) {
    struct stat st {};
    if (::fstat(buf->Fd(), &st) == 0 && S_ISREG(st.st_mode)) fd = buf->Fd();
  }
  // The request goes to a thread of its own: the system does part of the
  // writing out in the caller's time.
  flush_.SetWork([fd](std::string&) -> Status {
    // Only a request: a system that declines it syncs it all later.
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return Ok();
  });
  write_.SetWork([this, &out, fd, unstarted = size_t{0}](std::string& frame) mutable -> Status {
    VELMORA_TRY(writeMemoryBytes(out, frame));
    unstarted += frame.size();
    if (fd >= 0 && unstarted >= kWritebackStep) {
      flush_.Put(std::string());
      unstarted = 0;
    }
    return Ok();
  });
  hash_.SetWork([this, digest](std::string& frame) -> Status {
    EVP_DigestUpdate(digest, frame.data(), frame.size());
    if (!write_.Put(std::move(frame))) return Fail("the writer stopped");
    return Ok();
  });
}

void memoryFrameWriter::Drop() {
  hash_.Drop();
  write_.Drop();
  flush_.Drop();
}

Status memoryFrameWriter::Finish() {
  (void)hash_.Finish();
  Status written = write_.Finish();
  (void)flush_.Finish();
  return written;
}

Status writeMemoryBytes(std::ostream& out, std::string_view data) {
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (out) return Ok();
  if (auto* fb = dynamic_cast<state::FdOutBuf*>(out.rdbuf()); fb != nullptr) {
    if (base::Interrupted()) return Fail(base::InterruptedError("write " + fb->name()));
    VELMORA_TRY(fb->Err());
    return Fail(fmt::format("write {}: short write", fb->name()));
  }
  return Fail(base::WriteError(base::StreamErrno(out)));
}

Status copyMemoryDownload(const net::Context& ctx, std::ostream& out, memoryDownloadStream& stream,
                          const v1::Memory& memory, const net::Options& opts,
                          memoryFrameWriter& writer) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("cannot start SHA-256 digest");
  }
  writer.Begin(out, md.get());
  // The threads end before the digest and the output go, on every way out.
  struct endWriter {
    memoryFrameWriter& writer;
    ~endWriter() {
      writer.Drop();
      (void)writer.Finish();
    }
  } const ending{writer};
  // A signal stops the writer at once too: what waits is not written.
  const auto dropOnCancel = ctx.OnCancel([&writer] { writer.Drop(); });
  // The download's own failure, after the writer's: a failed write concerns
  // frames received before the failure was found.
  auto failed = [&writer](Error err) -> Status {
    VELMORA_TRY(writer.Finish());
    return Fail(std::move(err));
  };
  // The writer stopped although the stream went on: a signal stopped it,
  // unless a write failed.
  auto stopped = [&]() -> Status {
    VELMORA_TRY(writer.Finish());
    const Status ended = ctx.Err();
    return Fail(memoryDownloadError(ctx, ended ? Error("download stopped") : ended.error(), opts));
  };
  const int64_t total = memory.original_content_length();
  int64_t received = 0;
  for (;;) {
    auto frame = stream.Receive();
    if (!frame) {
      if (net::IsEndOfStream(frame.error())) {
        return failed(Error(
            fmt::format("incomplete memory download: received {} of {} bytes", received, total)));
      }
      return failed(memoryDownloadError(ctx, frame.error(), opts));
    }
    v1::GetMemoryContentResponse& f = **frame;
    const bool isContent = f.payload_case() == v1::GetMemoryContentResponse::kContent;
    const size_t size = isContent ? f.content().size() : 0;
    const auto len = static_cast<int64_t>(size);
    if (size == 0 || size > kMemoryMaxFrame || f.offset() != received || len > total - received) {
      return failed(Error(fmt::format("invalid memory content frame at offset {}", received)));
    }
    std::string content = std::move(*f.mutable_content());
    frame->reset();
    received += len;
    if (received < total) {
      // False once the writer failed (its error is the result) or a signal
      // stopped it (the stream then ends with the signal's error).
      if (!writer.Put(std::move(content))) VELMORA_TRY(writer.Finish());
      continue;
    }
    // The last frame waits for the end of the stream and the digest.
    auto after = stream.Receive();
    if (after) return failed(Error("download exceeded its promised length"));
    if (!net::IsEndOfStream(after.error())) {
      return failed(memoryDownloadError(ctx, after.error(), opts));
    }
    // A signal drops the frames still waiting to be hashed, though the
    // stream went on to its end: the digest would cover part of the content.
    if (!writer.FinishHashing() || !ctx.Err()) return stopped();
    EVP_DigestUpdate(md.get(), content.data(), content.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_DigestFinal_ex(md.get(), digest, &dlen);
    if (std::string_view(reinterpret_cast<const char*>(digest), dlen) !=
        memory.original_content_sha256()) {
      return failed(Error("download SHA-256 does not match memory content"));
    }
    // A signal may have stopped the writer while the stream still came to
    // its end: frames were left out, so the download fails as the signal's.
    if (!writer.PutHashed(std::move(content))) return stopped();
    return writer.Finish();
  }
}

}  // namespace velmora::commands::memory
