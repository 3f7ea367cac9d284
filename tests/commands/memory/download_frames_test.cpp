// The copy of a download's frames through the hashing and writing threads.
#include <openssl/sha.h>

#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/memory/memory_commands.h"
#include "commands/memory/memory_get_frames.h"
#include "net/call.h"
#include "net/context.h"
#include "net/rpc_client.h"

namespace velmora::commands::memory {
namespace {

// Hands out the frames of content and then the end of the stream, calling
// cancel as it hands out the frame at cancelAt: a stream whose frames were
// already received goes on giving them after the signal's cancellation.
class framesStream : public memoryDownloadStream {
 public:
  framesStream(std::vector<std::string> frames, size_t cancelAt, std::function<void()> cancel)
      : frames_(std::move(frames)), cancelAt_(cancelAt), cancel_(std::move(cancel)) {}

  Result<std::unique_ptr<v1::GetMemoryContentResponse>> Receive() override {
    if (next_ == frames_.size()) return Fail(Error::From(net::EndOfStream));
    if (next_ == cancelAt_) cancel_();
    auto f = std::make_unique<v1::GetMemoryContentResponse>();
    f->set_offset(static_cast<int64_t>(offset_));
    f->set_content(frames_[next_]);
    offset_ += frames_[next_].size();
    ++next_;
    return f;
  }

 private:
  std::vector<std::string> frames_;
  size_t cancelAt_;
  std::function<void()> cancel_;
  size_t next_ = 0, offset_ = 0;
};

// A signal that stops the writer while the stream still comes to its end
// leaves frames unhashed: the download ends as interrupted, never as content
// whose digest does not match, wherever the signal lands.
TEST(MemoryDownloadFrames, ASignalDuringTheStreamEndsItAsInterrupted) {
  std::vector<std::string> frames;
  std::string all;
  for (int i = 0; i < 64; ++i) {
    frames.emplace_back(64 * 1024, static_cast<char>('a' + i % 26));
    all += frames.back();
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), digest);
  v1::Memory memory;
  memory.set_original_content_length(static_cast<int64_t>(all.size()));
  memory.set_original_content_sha256(std::string(reinterpret_cast<char*>(digest), sizeof digest));
  for (size_t at : {size_t{0}, size_t{1}, size_t{31}, size_t{62}, size_t{63}}) {
    auto [ctx, cancel] = net::Context::Background().WithCancel();
    framesStream stream(frames, at, cancel);
    memoryFrameWriter writer;
    ASSERT_TRUE(writer.Start());
    std::ostringstream out;
    Status copied = copyMemoryDownload(ctx, out, stream, memory, net::Options{}, writer);
    ASSERT_FALSE(copied) << at;
    // The cancellation's own wording ("interrupted" once a signal is recorded).
    ASSERT_FALSE(ctx.Err()) << at;
    EXPECT_EQ(copied.error().message(),
              memoryDownloadError(ctx, ctx.Err().error(), net::Options{}).message())
        << at;
    EXPECT_LT(out.str().size(), all.size()) << at;
  }
}

// Work that throws stops the stage as a failed one does: a Put waiting for
// room returns instead of waiting for ever, and Finish gives the failure.
TEST(MemoryDownloadFrames, WorkThatThrowsFailsTheStage) {
  memoryFrameStage stage;
  ASSERT_TRUE(stage.Start());
  stage.SetWork([](std::string&) -> Status { throw std::bad_alloc(); });
  auto puts = std::async(std::launch::async, [&stage] {
    while (stage.Put(std::string(memoryFrameStage::kWaiting / 2, 'x'))) {
    }
  });
  const bool ended = puts.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) stage.Drop();
  puts.wait();
  EXPECT_TRUE(ended);
  Status finished = stage.Finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "out of memory");
}

}  // namespace
}  // namespace velmora::commands::memory
