// The update-and-render loop that screens run on.
//
// A screen is a Model: Init returns the first command, Update takes one
// message and returns the next command, View returns the current frame as
// text. A command (Cmd) is a function the program runs on a thread of its own;
// the message it returns is handed to Update on the loop's thread. All model
// state is touched only on the loop's thread, one message at a time.
//
// Messages are std::any values; Update tests for the types it knows:
//
//   tui::Cmd Update(const tui::Msg& msg) override {
//     if (auto* k = tui::As<tui::KeyMsg>(msg); k && k->key.String() == "q") return tui::Quit();
//     if (auto* w = tui::As<tui::WindowSizeMsg>(msg)) width_ = w->width;
//     return nullptr;
//   }
//
// The frame is drawn inline in the normal screen (never the alternate one):
// each new frame overwrites the previous one in place, line by line, lines cut
// one cell short of the window width so the terminal never wraps them, and
// the cursor, never hidden, waits at the start of the row below the frame
// (see LineRedraw). When the output is no terminal or TERM is "dumb" the cursor
// never moves: the first frame and the last are written as they are; a
// question (everyFrame) writes there every frame that changed, so that each
// key shows its effect.
// Without a renderer nothing is drawn; without input no keys are read and the
// terminal is left as it is.
// The program hands the process's recorded interrupt (SIGINT, SIGTERM or
// SIGHUP, also one recorded before it started) and SIGQUIT to the model as
// SignalMsg (in raw mode Ctrl-C arrives as the key "ctrl+c"); a second
// terminating signal ends the process after restoring the terminal.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/terminal.h"
#include "tui/keys.h"

namespace velmora::tui {

using Msg = std::any;
// A command; an empty function is no command. A command returning an empty
// Msg produces no message.
using Cmd = std::function<Msg()>;

template <typename T>
const T* As(const Msg& msg) {
  return std::any_cast<T>(&msg);
}

// Ends the loop once the messages before it are handled.
struct QuitMsg {};
// Several commands run at once (see Batch).
struct BatchMsg {
  std::vector<Cmd> cmds;
};
struct KeyMsg {
  Key key;
};
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};
// A signal caught while the program ran (SIGINT, SIGTERM, SIGHUP, SIGQUIT).
struct SignalMsg {
  int signal = 0;
};
// The input ended (end of file, or the terminal went away).
struct InputClosedMsg {};

// The terminal's background colour, in answer to RequestBackgroundColor.
// `known` is false when the terminal did not answer within the time limit
// (or is not a terminal); `dark` is then true.
struct BackgroundColorMsg {
  bool known = false;
  bool dark = true;
  int r = 0, g = 0, b = 0;  // 0-255 when known
};
struct BackgroundColorRequestMsg {};

// Parses an OSC 11 answer body ("11;rgb:RRRR/GGGG/BBBB"); false when it is not one.
bool ParseBackgroundColorReply(std::string_view body, BackgroundColorMsg* out);

Cmd Quit();
// Asks the terminal for its background colour; a BackgroundColorMsg follows
// within the time limit of the program (its answer, or the dark fallback).
Cmd RequestBackgroundColor();
// Runs the commands together; empty ones are dropped, and one left is
// returned as it is.
Cmd Batch(std::vector<Cmd> cmds);
// After d, the message fn makes from the time.
Cmd Tick(std::chrono::nanoseconds d, std::function<Msg(std::chrono::steady_clock::time_point)> fn);

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

struct ProgramOptions {
  std::ostream* output = nullptr;  // where frames go; nullptr: no renderer
  int outputFd = -1;               // the terminal behind output (window size), or -1
  int inputFd = -1;                // keys are read from here; -1: no input
  bool renderer = true;            // false: nothing is drawn (headless)
  bool catchSignals = true;
  // At most one frame per interval is drawn.
  std::chrono::milliseconds frameInterval{50};
  // How long RequestBackgroundColor waits for the terminal's answer.
  std::chrono::milliseconds colorQueryTimeout{500};
  // The environment the terminal checks read (TERM); empty: every variable
  // unset.
  base::EnvLookup lookupEnv;
  // On a terminal without cursor control (TERM "dumb", unset or empty),
  // where a frame cannot be replaced, every frame that changed is written
  // without escape codes on lines of its own below the one before, instead of
  // only the first and the last. Questions set it so that each key shows its
  // effect.
  bool everyFrame = false;
};

class Program {
 public:
  Program(Model& model, ProgramOptions opts);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until the model quits (or Quit is called). The terminal is restored
  // before Run returns. The last frame stays on screen, followed by a line end.
  Status Run();

  // Hands a message to the model from any thread (dropped once Run ended).
  void Send(Msg msg);
  void Quit() { Send(QuitMsg{}); }

 private:
  struct Shared;
  class Renderer;
  void RunCmd(Cmd cmd);

  Model& model_;
  ProgramOptions opts_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::tui
