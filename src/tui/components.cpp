/*
 * Timed widgets are driven by messages here: a command yields a message carrying the widget's id
 * and tag, Update accepts it only if both still match, and the command it returns schedules the
 * next tick. Dropping that returned command therefore stops the animation or the count. The
 * progress bar keeps no such state and is computed afresh from the fraction at each draw.
 */
#include "tui/components.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "base/duration.h"

namespace velmora::tui {
namespace {
// Shared by stopwatches and spinners; ids start at 1, so a default message with id 0 matches none.
std::atomic<int> gNextID{1};
}

Stopwatch::Stopwatch(std::chrono::nanoseconds interval) : id_(gNextID++), interval_(interval) {}

Cmd Stopwatch::Start() {
  int id = id_;
  return [id] { return Msg(StartStopMsg{id, true}); };
}

Cmd Stopwatch::Stop() {
  int id = id_;
  return [id] { return Msg(StartStopMsg{id, false}); };
}

Cmd Stopwatch::NextTick() {
  // Copied now, so the tick carries the tag of the run that scheduled it, even if tag_ has changed
  // by the time it fires.
  int id = id_, tag = tag_;
  return Tick(interval_, [id, tag](auto) { return Msg(TickMsg{id, tag}); });
}

Cmd Stopwatch::Update(const Msg& msg) {
  if (auto* s = As<StartStopMsg>(msg)) {
    if (s->id != id_) return nullptr;
    // A repeated start must not begin a second chain of ticks, which would count time twice.
    if (s->running == running_) return nullptr;
    running_ = s->running;
    ++tag_;  // ticks already under way are ignored
    return running_ ? NextTick() : nullptr;
  }
  if (auto* t = As<TickMsg>(msg)) {
    if (t->id != id_ || t->tag != tag_ || !running_) return nullptr;
    // Adds the nominal interval, not measured time; a part interval before a stop is lost, and a
    // restart continues from the old total.
    elapsed_ += interval_;
    return NextTick();
  }
  return nullptr;
}

std::string Stopwatch::View() const {
  // Truncates: three ticks of 1.5 s show as 4 seconds.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed_);
  return base::FormatDurationPlain(secs);
}

std::string ProgressBar::PercentageText(double fraction) {
  return fmt::format(" {:3.0f}%", std::clamp(fraction, 0.0, 1.0) * 100.0);
}

std::string ProgressBar::ViewAs(double fraction, ColorMode mode) const {
  fraction = std::clamp(fraction, 0.0, 1.0);
  std::string pct = showPercentage ? PercentageText(fraction) : "";
  // With width 40 the text " 50%" padded to five columns leaves 35 cells; at 0.5, 17.5 rounds to
  // 18 filled.
  int cells = std::max(0, width - DisplayWidth(pct));
  int filled = static_cast<int>(std::round(cells * fraction));
  filled = std::clamp(filled, 0, cells);
  std::string out;
  auto a = ParseHex(fullColorA), b = ParseHex(fullColorB);
  bool color = mode != ColorMode::kNone && a && b;
  for (int i = 0; i < filled; ++i) {
    if (color) {
      // The blend runs over the whole bar, so a short fill shows the start colour.
      double t = cells > 1 ? static_cast<double>(i) / (cells - 1) : 0.0;
      RGB c{static_cast<uint8_t>(a->r + (b->r - a->r) * t),
            static_cast<uint8_t>(a->g + (b->g - a->g) * t),
            static_cast<uint8_t>(a->b + (b->b - a->b) * t)};
      out += Style().Foreground(c).Render(full, mode);
    } else {
      out += full;
    }
  }
  std::string rest;
  for (int i = filled; i < cells; ++i) rest += empty;
  // The empty part also stays plain when either blend colour fails to parse.
  if (auto e = ParseHex(emptyColor); color && e && !rest.empty()) {
    out += Style().Foreground(*e).Render(rest, mode);
  } else {
    out += rest;
  }
  return out + pct;
}

Spinner::Spinner()
    : frames{"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
             "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"},
      id_(gNextID++) {}

Cmd Spinner::Tick() {
  int id = id_, tag = tag_;
  return tui::Tick(interval, [id, tag](auto) { return Msg(TickMsg{id, tag}); });
}

Cmd Spinner::Update(const Msg& msg) {
  auto* t = As<TickMsg>(msg);
  if (t == nullptr || t->id != id_ || t->tag != tag_) return nullptr;
  frame_ = frames.empty() ? 0 : (frame_ + 1) % frames.size();
  // Changes on each accepted tick, so of two pending ticks with the same tag only the first
  // advances the frame.
  ++tag_;
  return Tick();
}

std::string Spinner::View(ColorMode mode) const {
  if (frames.empty()) return "";
  // The modulo is repeated because frames is public and may have shrunk since the last Update.
  return style.Render(frames[frame_ % frames.size()], mode);
}

}  // namespace velmora::tui
