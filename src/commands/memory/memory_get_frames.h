// The threads behind `memory get`'s receiving one: each frame is hashed on
// one and written on another while the next frames arrive, with what waits
// between them bounded.
#pragma once

#include <openssl/evp.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/thread.h"

namespace velmora::commands::memory {

// The largest frame of content a download takes.
inline constexpr size_t kMemoryMaxFrame = 1048576;

// One thread that does work on every frame handed to it, in the order they
// were handed over. At most kWaiting bytes wait for it, so what a download
// holds stays bounded however slowly the work goes. The first failed work
// stops it and is its result.
class memoryFrameStage {
 public:
  using Work = std::function<Status(std::string& frame)>;
  static constexpr size_t kWaiting = 4 << 20;

  memoryFrameStage() = default;
  memoryFrameStage(const memoryFrameStage&) = delete;
  memoryFrameStage& operator=(const memoryFrameStage&) = delete;
  ~memoryFrameStage();

  // Starts the thread: where the system cannot start it, "failed to start
  // worker: <reason>".
  Status Start();
  // The work, before the first Put.
  void SetWork(Work work);
  // Hands frame over, waiting while kWaiting bytes wait already. False once
  // the work has failed or Drop was called: nothing more is done.
  bool Put(std::string frame);
  // Stops after the work under way; what waits is not done.
  void Drop();
  // Waits until every frame handed over is done (or the work stopped) and
  // ends the thread; the first failed work, else Ok.
  Status Finish();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_;
  size_t waiting_ = 0;  // bytes handed over and not yet done
  Work work_;
  bool closed_ = false, stopped_ = false;
  Status result_ = Ok();
  base::FirstError errors_;
  std::thread thread_;
};

// Threads behind the receiving one: the first hashes each frame, the second
// writes it (and a third asks the system to start writing a file out), so
// that receiving, hashing and writing all go at once.
// Frames are written in the order they were handed over; the first failed
// write ends them all and is the result.
class memoryFrameWriter {
 public:
  // Starts the threads, before any output is opened.
  Status Start();

  // The output the frames go to and the digest they are added to, once,
  // before the first Put. Until FinishHashing the digest is the hashing
  // thread's.
  void Begin(std::ostream& out, EVP_MD_CTX* digest);

  // Hands frame over to be hashed, then written. False once the writer has
  // failed or Drop was called: nothing more is written.
  bool Put(std::string frame) { return hash_.Put(std::move(frame)); }
  // Waits until every frame handed over is hashed; the digest is the
  // caller's again. False when the writer stopped first.
  bool FinishHashing() { return static_cast<bool>(hash_.Finish()); }
  // Hands over a frame the caller hashed itself (after FinishHashing), to
  // be written after the others.
  bool PutHashed(std::string frame) { return write_.Put(std::move(frame)); }
  // Stops the threads after the work under way; what waits is not written.
  void Drop();
  // Waits until every frame handed over is written (or the writer stopped)
  // and ends the threads; the first failed write, else Ok.
  Status Finish();

 private:
  // Writing out is started every kWritebackStep bytes.
  static constexpr size_t kWritebackStep = 8 << 20;

  // In the order the threads hand over, each ended after the one before it.
  memoryFrameStage flush_;
  memoryFrameStage write_;
  memoryFrameStage hash_;
};

}  // namespace velmora::commands::memory
