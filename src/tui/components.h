// Small building blocks of screens: a stopwatch, a progress bar and a
// spinner. Each is a plain value the owning model keeps, hands its messages
// to (Update) and draws (View); the commands they return must be returned
// from the model's Update so the program runs them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tui/program.h"
#include "tui/style.h"

namespace velmora::tui {

// Counts elapsed time in whole ticks of `interval` while running.
class Stopwatch {
 public:
  explicit Stopwatch(std::chrono::nanoseconds interval = std::chrono::seconds(1));

  struct TickMsg {
    int id = 0;
    int tag = 0;
  };
  struct StartStopMsg {
    int id = 0;
    bool running = false;
  };

  Cmd Init() { return Start(); }
  Cmd Start();
  Cmd Stop();
  // Handles the stopwatch's own messages; others are ignored.
  Cmd Update(const Msg& msg);
  std::chrono::nanoseconds Elapsed() const { return elapsed_; }
  bool Running() const { return running_; }
  // The elapsed time as a duration text ("0s", "45s", "2m5s", "1h0m3s").
  std::string View() const;

 private:
  Cmd NextTick();
  int id_;
  int tag_ = 0;
  bool running_ = false;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds elapsed_{0};
};

// A horizontal bar with a percentage after it. `width` counts the whole
// drawing, percentage included.
struct ProgressBar {
  int width = 40;
  std::string full = "\u2588";   // █
  std::string empty = "\u2591";  // ░
  // The filled part blends from the first colour to the second along the bar.
  std::string fullColorA = "#5A56E0";
  std::string fullColorB = "#EE6FF8";
  std::string emptyColor = "#606060";
  bool showPercentage = true;

  // The bar at fraction (clamped to 0..1), drawn in the colour mode (kNone:
  // no colours).
  std::string ViewAs(double fraction, ColorMode mode = ColorMode::kNone) const;
  // The percentage text: " %3.0f%%".
  static std::string PercentageText(double fraction);
};

// A spinner cycling through frames every interval.
class Spinner {
 public:
  Spinner();
  struct TickMsg {
    int id = 0;
    int tag = 0;
  };
  Cmd Tick();
  Cmd Update(const Msg& msg);
  // The current frame in the style, drawn in the colour mode.
  std::string View(ColorMode mode = ColorMode::kNone) const;

  std::vector<std::string> frames;
  std::chrono::milliseconds interval{80};
  Style style;

 private:
  int id_;
  int tag_ = 0;
  size_t frame_ = 0;
};

}  // namespace velmora::tui
