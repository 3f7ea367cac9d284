// Questions on the terminal: a selection list, a free-text question with
// validation, the same with the typed characters echoed as "*", and a yes/no
// confirmation. Each runs a small screen on Program (program.h) and reads the
// keys from the terminal; without a terminal on standard input a question
// fails at once with a message that says so. On a terminal that cannot move
// the cursor (TERM "dumb", as Emacs' shell sets it, or no TERM at all) the
// question is not redrawn in place: each key that changes it writes the new
// frame below the last one, so a moved choice or a typed "*" still shows.
//
// Callers that ask several questions take a Prompter, so that a dialogue can
// be driven by a script in tests:
//
//   auto p = tui::NewTerminalPrompter(out, env::Of(cmd).lookupEnv);
//   auto mode = p->Select("Choose database mode", {"Local", "Remote"}, 0);
//   if (!mode) return std::unexpected(mode.error());   // "interrupted", ...
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/terminal.h"
#include "tui/program.h"
#include "tui/style.h"
#include "tui/widgets.h"

namespace velmora::tui {

// The errors of an unanswered question.
inline constexpr const char* kPromptInterrupted = "interrupted";  // Ctrl-C or a signal
inline constexpr const char* kPromptEOF = "end of input";         // Ctrl-D, terminal gone

// Checks an answer: an empty text accepts it, anything else is the message
// shown at the question, which then stays open.
using Validator = std::function<std::string(const std::string& answer)>;

class Prompter {
 public:
  virtual ~Prompter() = default;
  // The position of the chosen item; the cursor starts on `cursor`.
  virtual Result<int> Select(const std::string& label, const std::vector<std::string>& items,
                             int cursor) = 0;
  // The answer as typed; an empty answer gives `def` when that is not empty.
  virtual Result<std::string> Input(const std::string& label, const std::string& def,
                                    const Validator& validate) = 0;
  // As Input, with every typed character shown as "*" and no default.
  virtual Result<std::string> Masked(const std::string& label, const Validator& validate) = 0;
  // True only for the single letter y (either case); an empty answer takes
  // the default. Any other answer is a no, not an error.
  virtual Result<bool> Confirm(const std::string& label, bool def) = 0;
};

// A prompter on the terminal: keys from inFd, frames to out (the stream
// over outFd; outFd -1 when out is not a terminal), coloured and redrawn as
// the terminal on outFd and the variables lookupEnv gives allow.
std::unique_ptr<Prompter> NewTerminalPrompter(std::ostream& out, base::EnvLookup lookupEnv,
                                              int inFd = 0, int outFd = 1);

// The screens behind the terminal prompter, open for tests. Each ends the
// program once it is answered (Done) or abandoned (Err).
class SelectModel : public Model {
 public:
  SelectModel(std::string label, std::vector<std::string> items, int cursor);
  Cmd Init() override { return nullptr; }
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  bool Done() const { return done_; }
  const std::string& Err() const { return err_; }
  int Chosen() const { return cursor_; }

  // The colour mode the screen is drawn in.
  ColorMode color = ColorMode::kNone;

 private:
  std::string label_;
  std::vector<std::string> items_;
  int cursor_ = 0;
  bool done_ = false;
  std::string err_;
};

class InputModel : public Model {
 public:
  enum class Kind { kText, kMasked, kConfirm };
  InputModel(std::string label, std::string def, Validator validate, Kind kind);
  Cmd Init() override { return nullptr; }
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  bool Done() const { return done_; }
  const std::string& Err() const { return err_; }
  // The accepted answer (the default filled in for an empty one).
  const std::string& Answer() const { return answer_; }

  // The colour mode the screen is drawn in.
  ColorMode color = ColorMode::kNone;

 private:
  std::string label_;
  std::string def_;
  Validator validate_;
  Kind kind_;
  TextInput input_;
  std::string message_;  // why the last answer was refused
  std::string answer_;
  bool done_ = false;
  std::string err_;
};

// The yes/no reading of a confirmation's answer.
bool ConfirmAnswer(const std::string& answer, bool def);

}  // namespace velmora::tui
