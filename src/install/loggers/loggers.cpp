/*
 * Writes progress messages for the terminal in two styles, each with a coloured and a plain form.
 * CheckmarkLogger prints finished lines only, while PromptUILogger shows loading through
 * AnimatedSpinner, which redraws one line from its own thread. Output goes through the sink's
 * mutex, which a logger shares with its spinners, so lines and frames do not mix in mid-write.
 * Errors, warnings and failed loading go to the sink's error stream, the rest to its output
 * stream. A spinner must be stopped and joined before its final line is written.
 */
#include "install/loggers/loggers.h"

#include <unistd.h>

#include <iostream>

#include "base/thread.h"

namespace velmora::install {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// C("36") yields the escape sequence ESC[36m; several codes can be joined, as in "36;1".
std::string C(std::string_view codes) { return "\x1b[" + std::string(codes) + "m"; }

// The count must match the modulus in animate().
constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

}  // namespace

bool supportsColor(const base::EnvLookup& lookupEnv) {
  return base::OutputColorDepth(STDOUT_FILENO, base::ColorPolicy::kNamedTerminal, lookupEnv) !=
         base::ColorDepth::kNone;
}

LogSink StdSink() { return LogSink{&std::cout, &std::cerr}; }

// Text that already ends in a reset gets no second one, so nested calls do not pile up resets.
std::string styled(std::string_view codes, std::string_view text) {
  std::string s = C(codes) + std::string(text);
  if (!text.ends_with(kReset)) s += kReset;
  return s;
}

// ---- CheckmarkLogger -----------------------------------------------------------

void CheckmarkLogger::write(std::ostream& os, std::string_view text) {
  // The lock covers one call, so a message must arrive whole in text to stay in one piece.
  std::lock_guard lock(*sink_.mu);
  os << text;
  // Flushed each time because some texts, such as the one from ToolStart, end without a line break
  // and could otherwise sit in the buffer.
  os.flush();
}

// The reset after the glyph leaves the space unstyled, so the colour is opened again for the
// message. Code 32 with "done" gives a green check mark, a plain space and a green "done". The
// line break is included.
std::string CheckmarkLogger::colored(int code, std::string_view glyph, std::string_view m) const {
  std::string c = C(std::to_string(code));
  return c + std::string(glyph) + std::string(kReset) + " " + c + std::string(m) +
         std::string(kReset) + "\n";
}

void CheckmarkLogger::Debug(std::string_view m) {
  if (!debugEnabled_) return;
  write(*sink_.out, useColor_ ? colored(90, "•", m) : "[DEBUG] " + std::string(m) + "\n");
}
void CheckmarkLogger::Error(std::string_view m) {
  write(*sink_.err, useColor_ ? colored(31, "✗", m) : "[ERROR] " + std::string(m) + "\n");
}
void CheckmarkLogger::Info(std::string_view m) {
  // Only the glyph is coloured here, which is why colored() is not used.
  write(*sink_.out, useColor_ ? C("34") + "ℹ" + std::string(kReset) + " " + std::string(m) + "\n"
                              : "[INFO] " + std::string(m) + "\n");
}
void CheckmarkLogger::Success(std::string_view m) {
  write(*sink_.out, useColor_ ? colored(32, "✓", m) : "[SUCCESS] " + std::string(m) + "\n");
}
void CheckmarkLogger::Warning(std::string_view m) {
  write(*sink_.err, useColor_ ? colored(33, "⚠", m) : "[WARNING] " + std::string(m) + "\n");
}
void CheckmarkLogger::StageStart(std::string_view s) {
  if (useColor_) {
    write(*sink_.out, "\n" + C("36") + C("1") + "▸ " + std::string(s) + std::string(kReset) + "\n" +
                          C("90") + std::string(kStageDivider) + std::string(kReset) + "\n");
  } else {
    write(*sink_.out, "\n▸ " + std::string(s) + "\n" + std::string(kStageDivider) + "\n");
  }
}
void CheckmarkLogger::StageComplete(std::string_view s) {
  std::string text = std::string(s) + " complete";
  // colored() already ends the line, so one more break makes the blank line that the plain form
  // writes as two.
  write(*sink_.out, useColor_ ? colored(32, "✓", text) + "\n" : "[SUCCESS] " + text + "\n\n");
}
// Leaves the line open for ToolComplete to finish, so the two calls belong together with no other
// message between them.
void CheckmarkLogger::ToolStart(std::string_view t) {
  write(*sink_.out, useColor_
                        ? C("36") + "  ⚙" + std::string(kReset) + " " + std::string(t) + "... "
                        : "  → " + std::string(t) + "... ");
}
void CheckmarkLogger::ToolComplete(std::string_view) {
  write(*sink_.out, useColor_ ? C("32") + "✓" + std::string(kReset) + "\n" : "✓\n");
}

namespace {
// Only a handle to satisfy the interface: nothing turns, so there is nothing to stop.
struct CheckmarkSpinner : host::LoadingSpinner {
  void Stop() override {}
};
}  // namespace

std::shared_ptr<host::LoadingSpinner> CheckmarkLogger::LoadingStart(std::string_view m) {
  write(*sink_.out, useColor_ ? C("90") + "○" + std::string(kReset) + " " + std::string(m) + "\n"
                              : "[ ] " + std::string(m) + "\n");
  return std::make_shared<CheckmarkSpinner>();
}
// The handle is ignored; this adds a new line below the one from LoadingStart and does not replace
// it.
void CheckmarkLogger::LoadingStop(const std::shared_ptr<host::LoadingSpinner>&,
                                  std::string_view m) {
  write(*sink_.out, useColor_ ? colored(32, "✓", m) : "[✓] " + std::string(m) + "\n");
}
void CheckmarkLogger::LoadingFail(const std::shared_ptr<host::LoadingSpinner>&,
                                  std::string_view m) {
  write(*sink_.err, useColor_ ? colored(31, "✗", m) : "[✗] " + std::string(m) + "\n");
}

// ---- AnimatedSpinner -------------------------------------------------------------

AnimatedSpinner::AnimatedSpinner(std::string message, bool useColor, LogSink sink,
                                 std::chrono::milliseconds period)
    : message_(std::move(message)), useColor_(useColor), sink_(std::move(sink)), period_(period) {
  // Without a thread the spinner only does not turn; its lines still come.
  if (auto t = base::StartThread([this] { animate(); })) thread_ = std::move(*t);
}

// The thread uses this object's members, so it must end before they are destroyed; destroying a
// joinable std::thread would also terminate the program.
AnimatedSpinner::~AnimatedSpinner() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

// Sets the flag under mu_ so that animate() cannot miss it between its test and its wait. Further
// calls do nothing. It returns without waiting for the line to be cleared; StopAndWait does that.
void AnimatedSpinner::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  cv_.notify_all();
}

void AnimatedSpinner::StopAndWait() {
  Stop();
  // After the join the spinner's line is cleared and no further frame can appear. The id test
  // keeps the spinner's thread from joining itself, and joinable() makes a second call harmless.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Holds mu_ except while waiting, and takes the sink's mutex inside it. Code that already holds
// the sink's mutex must therefore not call Stop(), or the two threads could block each other.
void AnimatedSpinner::animate() {
  std::unique_lock lock(mu_);
  // The first frame comes one period after the start, so loading that ends sooner draws none.
  auto next = std::chrono::steady_clock::now() + period_;
  for (size_t frame = 0;; ++frame) {
    // True means stopped, false means the deadline passed and a frame is due.
    if (cv_.wait_until(lock, next, [this] { return stopped_; })) {
      // Stopped: clear the line; the caller's final line follows.
      std::lock_guard out(*sink_.mu);
      *sink_.out << "\r\x1b[K";
      sink_.out->flush();
      return;
    }
    // Counts from the previous deadline, not from now, so drawing time does not add up: with a
    // period of 100 ms, frames are due at 100, 200 and 300 ms.
    next += period_;
    // Frame 10 starts again at the first glyph.
    std::string f = kFrames[frame % 10];
    std::lock_guard out(*sink_.mu);
    *sink_.out << "\r" << (useColor_ ? styled("36", f) : f) << " " << message_;
    // A frame has no line break, so only a flush makes it show at once.
    sink_.out->flush();
  }
}

// ---- PromptUILogger -------------------------------------------------------------

void PromptUILogger::write(std::ostream& os, std::string_view text) {
  std::lock_guard lock(*sink_.mu);
  os << text;
  os.flush();
}

void PromptUILogger::Debug(std::string_view m) {
  if (!debugEnabled_) return;
  write(*sink_.out, useColor_ ? styled("2", "•") + " " + styled("2", m) + "\n"
                              : "[DEBUG] " + std::string(m) + "\n");
}
void PromptUILogger::Error(std::string_view m) {
  write(*sink_.err, useColor_ ? styled("31", "✗") + " " + styled("31", m) + "\n"
                              : "[ERROR] " + std::string(m) + "\n");
}
void PromptUILogger::Info(std::string_view m) {
  write(*sink_.out, useColor_ ? styled("34", "ℹ") + " " + std::string(m) + "\n"
                              : "[INFO] " + std::string(m) + "\n");
}
void PromptUILogger::Success(std::string_view m) {
  write(*sink_.out, useColor_ ? styled("32", "✓") + " " + styled("32", m) + "\n"
                              : "[SUCCESS] " + std::string(m) + "\n");
}
void PromptUILogger::Warning(std::string_view m) {
  write(*sink_.err, useColor_ ? styled("33", "⚠") + " " + styled("33", m) + "\n"
                              : "[WARNING] " + std::string(m) + "\n");
}
void PromptUILogger::StageStart(std::string_view s) {
  if (useColor_) {
    // Uses one combined code, "36;1", for the title, as styled() opens a single sequence around
    // its text.
    write(*sink_.out, "\n" + styled("36", "▸") + " " + styled("36;1", s) + "\n" +
                          styled("2", kStageDivider) + "\n");
  } else {
    write(*sink_.out, "\n▸ " + std::string(s) + "\n" + std::string(kStageDivider) + "\n");
  }
}
void PromptUILogger::StageComplete(std::string_view s) {
  std::string text = std::string(s) + " complete";
  write(*sink_.out, useColor_ ? styled("32", "✓") + " " + styled("32", text) + "\n\n"
                              : "[SUCCESS] " + text + "\n\n");
}
void PromptUILogger::ToolStart(std::string_view t) {
  write(*sink_.out, useColor_ ? styled("36", "  ⚙") + " " + std::string(t) + "... "
                              : "  → " + std::string(t) + "... ");
}
void PromptUILogger::ToolComplete(std::string_view) {
  write(*sink_.out, useColor_ ? styled("32", "✓") + "\n" : "✓\n");
}

std::shared_ptr<host::LoadingSpinner> PromptUILogger::LoadingStart(std::string_view m) {
  // The spinner gets a copy of the sink that points to the same streams and mutex, which is what
  // keeps its frames apart from this logger's lines.
  return std::make_shared<AnimatedSpinner>(std::string(m), useColor_, sink_, period_);
}

void PromptUILogger::LoadingStop(const std::shared_ptr<host::LoadingSpinner>& s,
                                 std::string_view m) {
  // A null handle or one from another kind of logger gives null here, and then nothing is printed.
  auto* sp = dynamic_cast<AnimatedSpinner*>(s.get());
  if (sp == nullptr) return;
  // Must come before the write: a thread still running could draw over the final line or clear it.
  sp->StopAndWait();
  // The carriage return goes back to the first column, and ESC[K erases whatever is left to the
  // right of the new text.
  write(*sink_.out, useColor_ ? "\r" + styled("32", "✓") + " " + styled("32", m) + "\x1b[K\n"
                              : "\r[SUCCESS] " + std::string(m) + "\n");
}

void PromptUILogger::LoadingFail(const std::shared_ptr<host::LoadingSpinner>& s,
                                 std::string_view m) {
  auto* sp = dynamic_cast<AnimatedSpinner*>(s.get());
  if (sp == nullptr) return;
  // The spinner clears and flushes the output stream before this returns, so the failure line on
  // the error stream comes after it.
  sp->StopAndWait();
  write(*sink_.err, useColor_ ? "\r" + styled("31", "✗") + " " + styled("31", m) + "\x1b[K\n"
                              : "\r[ERROR] " + std::string(m) + "\n");
}

}  // namespace velmora::install
