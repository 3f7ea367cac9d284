#include "tui/program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "base/interrupt.h"
#include "base/terminal.h"
#include "base/thread.h"
#include "tui/redraw.h"
#include "tui/style.h"
#include "tui/terminal.h"

namespace velmora::tui {

namespace {
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";
// How long an unfinished escape sequence waits for its rest.
constexpr int kEscWaitMs = 50;
}  // namespace

Cmd Quit() {
  return [] { return Msg(QuitMsg{}); };
}

Cmd RequestBackgroundColor() {
  return [] { return Msg(BackgroundColorRequestMsg{}); };
}

bool ParseBackgroundColorReply(std::string_view body, BackgroundColorMsg* out) {
  if (!body.starts_with("11;rgb:")) return false;
  body.remove_prefix(7);
  int vals[3];
  for (int i = 0; i < 3; ++i) {
    size_t end = body.find('/');
    std::string_view part = i < 2 ? body.substr(0, end) : body;
    if (part.empty() || part.size() > 4 || (i < 2 && end == std::string_view::npos)) return false;
    int v = 0;
    for (char c : part) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    int max = (1 << (4 * part.size())) - 1;
    vals[i] = v * 255 / max;
    if (i < 2) body.remove_prefix(end + 1);
  }
  out->known = true;
  out->r = vals[0];
  out->g = vals[1];
  out->b = vals[2];
  // Perceived lightness: below the middle counts as dark.
  double l = 0.2126 * vals[0] + 0.7152 * vals[1] + 0.0722 * vals[2];
  out->dark = l < 128;
  return true;
}

Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (auto& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return nullptr;
  if (kept.size() == 1) return kept[0];
  return [kept] { return Msg(BatchMsg{kept}); };
}

Cmd Tick(std::chrono::nanoseconds d, std::function<Msg(std::chrono::steady_clock::time_point)> fn) {
  return [d, fn] {
    std::this_thread::sleep_for(d);
    return fn(std::chrono::steady_clock::now());
  };
}

struct Program::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Msg> queue;
  bool finished = false;
  // A background-colour query is waiting for the terminal's answer.
  bool colorPending = false;
  uint64_t colorQuery = 0;

  // Commands run on reused threads: a command takes an idle one, or a new
  // one when all are busy (a command may block for as long as it likes).
  std::mutex poolMu;
  std::condition_variable poolCv;
  std::deque<Cmd> tasks;
  int idle = 0;
  // Why the program had to stop (a thread or memory that could not be had).
  base::FirstError failure;

  void Push(Msg m) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (finished) return;
      queue.push_back(std::move(m));
    }
    cv.notify_one();
  }
  void Stop(const Error& e) {
    failure.Keep(e);
    Push(QuitMsg{});
  }
};

// Draws frames inline through LineRedraw: each frame replaces the previous
// one line by line, or, when the cursor may not move, only the first and the
// last frame are written (a question's: every frame that changed).
class Program::Renderer {
 public:
  Renderer(std::ostream& out, int fd, bool in_place, LineRedraw::Unmoved unmoved)
      : out_(out), fd_(fd), redraw_(in_place, unmoved) {}

  void Resize(int w, int h) {
    if (w == width_ && h == height_) return;
    width_ = w;
    height_ = h;
    redraw_.Resize(w, h);
    stale_ = true;  // the terminal has re-wrapped the frame on screen
  }

  void Draw(const std::string& view) {
    // The size is read at every frame too: the terminal re-wraps the frame on
    // screen as soon as the window changes, before its signal is handled.
    if (fd_ >= 0) {
      if (auto ws = GetWindowSize(fd_)) Resize(ws->width, ws->height);
    }
    if (view == last_ && !stale_) return;
    last_ = view;
    stale_ = false;
    std::string buf = redraw_.Draw(SplitLines(view));
    if (buf.empty()) return;
    out_ << buf;
    out_.flush();
  }

  void Finish() {
    out_ << redraw_.Finish();
    out_.flush();
  }

 private:
  std::ostream& out_;
  int fd_;
  LineRedraw redraw_;
  int width_ = 0, height_ = 0;
  bool stale_ = false;
  std::string last_;
};

Program::Program(Model& model, ProgramOptions opts)
    : model_(model), opts_(opts), shared_(std::make_shared<Shared>()) {}

Program::~Program() {
  std::lock_guard<std::mutex> l(shared_->mu);
  shared_->finished = true;
}

void Program::Send(Msg msg) { shared_->Push(std::move(msg)); }

void Program::RunCmd(Cmd cmd) {
  if (!cmd) return;
  std::shared_ptr<Shared> shared = shared_;
  {
    std::lock_guard<std::mutex> l(shared->poolMu);
    shared->tasks.push_back(std::move(cmd));
    if (shared->idle > 0) {
      shared->poolCv.notify_one();
      return;
    }
  }
  // Commands may block for a long time (waiting on a queue, say); the
  // program never waits for them, and their results after the end are
  // dropped. A thread idle for a few seconds ends.
  auto started = base::StartThread([shared] {
    std::unique_lock<std::mutex> l(shared->poolMu);
    while (true) {
      if (shared->tasks.empty()) {
        ++shared->idle;
        bool got = shared->poolCv.wait_for(l, std::chrono::seconds(5),
                                           [&] { return !shared->tasks.empty(); });
        --shared->idle;
        if (!got) return;
      }
      Cmd task = std::move(shared->tasks.front());
      shared->tasks.pop_front();
      l.unlock();
      try {
        Msg m = task();
        if (m.has_value()) shared->Push(std::move(m));
      } catch (...) {
        shared->Stop(base::ExceptionError(std::current_exception()));
      }
      l.lock();
    }
  });
  // A command that cannot run would leave the program waiting for ever.
  if (!started) {
    shared->Stop(started.error());
    return;
  }
  started->detach();
}

Status Program::Run() {
  const bool render = opts_.renderer && opts_.output != nullptr;
  const bool input = opts_.inputFd >= 0 && base::IsTerminal(opts_.inputFd);
  // Frames are redrawn in place only on a terminal that is not "dumb" (for
  // a question, nor of no named type: it does not guess at what the terminal
  // can do).
  const base::EnvLookup unset = [](const char*) { return std::string(); };
  const base::EnvLookup& env = opts_.lookupEnv ? opts_.lookupEnv : unset;
  const bool outTerminal = opts_.outputFd >= 0 && base::IsTerminal(opts_.outputFd);
  const bool inPlace = render && base::CursorMovesEnabled(outTerminal, env) &&
                       !(opts_.everyFrame && env("TERM").empty());
  const auto unmoved = opts_.everyFrame && outTerminal ? LineRedraw::Unmoved::kEveryChange
                                                       : LineRedraw::Unmoved::kFirstAndLast;
  std::unique_ptr<Renderer> renderer;
  if (render) {
    renderer = std::make_unique<Renderer>(*opts_.output, opts_.outputFd, inPlace, unmoved);
  }

  SignalPipe signals;
  if (opts_.catchSignals) VELMORA_TRY(signals.Start());
  if (input) {
    VELMORA_TRY(EnterRawMode(opts_.inputFd));
  }
  // The cursor is never hidden: between frames it waits below the frame,
  // where the next line goes whatever ends the program.
  if (input && inPlace) {
    SetRestoreSequence(opts_.outputFd, kPasteOff);
    *opts_.output << kPasteOn;
    opts_.output->flush();
  }

  // One thread reads keys and caught signals and turns them into messages.
  int wake[2] = {-1, -1};
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Fail("cannot create wake pipe");
  auto reader = base::StartThread([this, input, &signals, &wake, render] {
    KeyDecoder dec;
    bool inputOpen = input;
    // The process's interrupt record, heard once: an interrupt recorded
    // before the screen started ends it at once too.
    bool watchInterrupt = opts_.catchSignals && base::InterruptFd() >= 0;
    while (true) {
      struct pollfd fds[4];
      int n = 0;
      fds[n++] = {wake[0], POLLIN, 0};
      int sigIdx = -1, inIdx = -1, intrIdx = -1;
      if (signals.fd() >= 0) {
        sigIdx = n;
        fds[n++] = {signals.fd(), POLLIN, 0};
      }
      if (watchInterrupt) {
        intrIdx = n;
        fds[n++] = {base::InterruptFd(), POLLIN, 0};
      }
      if (inputOpen) {
        inIdx = n;
        fds[n++] = {opts_.inputFd, POLLIN, 0};
      }
      int r = ::poll(fds, static_cast<nfds_t>(n), dec.Pending() ? kEscWaitMs : -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (r == 0) {
        for (auto& k : dec.Flush()) shared_->Push(KeyMsg{k});
        continue;
      }
      if (fds[0].revents != 0) return;
      if (intrIdx >= 0 && fds[intrIdx].revents != 0) {
        watchInterrupt = false;
        shared_->Push(SignalMsg{base::InterruptSignal()});
      }
      if (sigIdx >= 0 && (fds[sigIdx].revents & POLLIN)) {
        while (int sig = signals.ReadSignal()) {
          if (sig == SIGWINCH) {
            if (render) {
              if (auto ws = GetWindowSize(opts_.outputFd)) {
                shared_->Push(WindowSizeMsg{ws->width, ws->height});
              }
            }
          } else {
            shared_->Push(SignalMsg{sig});
          }
        }
      }
      if (inIdx >= 0 && fds[inIdx].revents != 0) {
        char buf[4096];
        ssize_t got = ::read(opts_.inputFd, buf, sizeof buf);
        if (got <= 0) {
          if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          inputOpen = false;
          for (auto& k : dec.Flush()) shared_->Push(KeyMsg{k});
          shared_->Push(InputClosedMsg{});
          continue;
        }
        for (auto& k : dec.Feed(std::string_view(buf, static_cast<size_t>(got)))) {
          if (k.type == KeyType::kTerminalReply) {
            BackgroundColorMsg bg;
            if (ParseBackgroundColorReply(k.runes, &bg)) {
              std::lock_guard<std::mutex> l(shared_->mu);
              if (!shared_->colorPending) continue;  // too late: the fallback went out
              shared_->colorPending = false;
            } else {
              continue;
            }
            shared_->Push(bg);
            continue;
          }
          shared_->Push(KeyMsg{k});
        }
      }
    }
  });
  if (!reader) {
    ::close(wake[0]);
    ::close(wake[1]);
    RestoreTerminal();
    signals.Stop();
    return Fail(reader.error());
  }

  if (render) {
    if (auto ws = GetWindowSize(opts_.outputFd)) Send(WindowSizeMsg{ws->width, ws->height});
  }

  RunCmd(model_.Init());
  bool dirty = true;
  auto nextFrame = std::chrono::steady_clock::now();
  bool quit = false;
  while (!quit) {
    Msg msg;
    {
      std::unique_lock<std::mutex> l(shared_->mu);
      if (render && dirty) {
        shared_->cv.wait_until(l, nextFrame, [&] { return !shared_->queue.empty(); });
      } else {
        shared_->cv.wait(l, [&] { return !shared_->queue.empty(); });
      }
      if (!shared_->queue.empty()) {
        msg = std::move(shared_->queue.front());
        shared_->queue.pop_front();
      }
    }
    if (msg.has_value()) {
      if (As<QuitMsg>(msg)) {
        quit = true;
        break;
      }
      if (auto* b = As<BatchMsg>(msg)) {
        for (const auto& c : b->cmds) RunCmd(c);
        continue;
      }
      if (As<BackgroundColorRequestMsg>(msg)) {
        uint64_t id = 0;
        {
          std::lock_guard<std::mutex> l(shared_->mu);
          shared_->colorPending = true;
          id = ++shared_->colorQuery;
        }
        if (input && opts_.outputFd >= 0) {
          static constexpr std::string_view kQuery = "\x1b]11;?\x07";
          (void)!::write(opts_.outputFd, kQuery.data(), kQuery.size());
        }
        // Without an answer in time the dark fallback is delivered.
        std::shared_ptr<Shared> shared = shared_;
        auto wait =
            input && opts_.outputFd >= 0 ? opts_.colorQueryTimeout : std::chrono::milliseconds(0);
        RunCmd([shared, id, wait]() -> Msg {
          std::this_thread::sleep_for(wait);
          std::lock_guard<std::mutex> l(shared->mu);
          if (!shared->colorPending || shared->colorQuery != id) return Msg();
          shared->colorPending = false;
          return BackgroundColorMsg{};
        });
        continue;
      }
      if (auto* w = As<WindowSizeMsg>(msg); w && renderer) renderer->Resize(w->width, w->height);
      RunCmd(model_.Update(msg));
      dirty = true;
    }
    if (render && dirty && std::chrono::steady_clock::now() >= nextFrame) {
      renderer->Draw(model_.View());
      dirty = false;
      nextFrame = std::chrono::steady_clock::now() + opts_.frameInterval;
    }
  }
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    shared_->finished = true;
    shared_->queue.clear();
  }
  if (renderer) {
    renderer->Draw(model_.View());
    renderer->Finish();
  }
  (void)!::write(wake[1], "x", 1);
  reader->join();
  ::close(wake[0]);
  ::close(wake[1]);
  RestoreTerminal();
  signals.Stop();
  if (auto e = shared_->failure.Get()) return Fail(*e);
  return Ok();
}

}  // namespace velmora::tui
