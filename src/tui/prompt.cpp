/*
 * Asks one question at a time on the terminal: a choice from a list, a line of text, a masked line
 * or yes/no. Each call of the prompter checks that input is a terminal, builds a model and runs it
 * in a Program, then reads either the error or the answer from that model. Both models end by
 * setting done_ or err_ and returning Quit(). The loop draws View once more after that, so the
 * final frame shows the settled answer.
 */
#include "tui/prompt.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/terminal.h"
#include "tui/keys.h"
#include "tui/style.h"

namespace velmora::tui {

namespace {

const Style kLabelStyle = Style().Bold();
const Style kCyan = Style().Foreground(6);
const Style kGreen = Style().Foreground(2);
const Style kRed = Style().Foreground(1);
const Style kFaint = Style().Foreground(243);

// The error of a message that ends a question unanswered, or "".
std::string abandoned(const Msg& msg) {
  // Window resizes arrive as WindowSizeMsg, so a SignalMsg here is a request to stop.
  if (As<SignalMsg>(msg)) return kPromptInterrupted;
  if (As<InputClosedMsg>(msg)) return kPromptEOF;
  if (const auto* k = As<KeyMsg>(msg)) {
    std::string name = k->key.String();
    if (name == "ctrl+c") return kPromptInterrupted;
  }
  return "";
}

}  // namespace

// Anything but an empty answer, "y" or "Y" counts as no, even when the default is yes.
bool ConfirmAnswer(const std::string& answer, bool def) {
  if (answer.empty()) return def;
  return answer == "y" || answer == "Y";
}

SelectModel::SelectModel(std::string label, std::vector<std::string> items, int cursor)
    : label_(std::move(label)), items_(std::move(items)) {
  // An empty list would give clamp an upper bound of -1, below its lower bound, which std::clamp
  // does not allow. With three items a cursor of 7 becomes 2.
  if (!items_.empty()) cursor_ = std::clamp(cursor, 0, static_cast<int>(items_.size()) - 1);
}

// The quit message passes through the program's queue, so keys typed just after Enter can still
// arrive here. The first test drops them; otherwise they could move cursor_ off the item already
// chosen.
Cmd SelectModel::Update(const Msg& msg) {
  if (done_ || !err_.empty()) return nullptr;
  if (std::string e = abandoned(msg); !e.empty()) {
    err_ = e;
    return Quit();
  }
  const auto* k = As<KeyMsg>(msg);
  if (k == nullptr) return nullptr;
  std::string name = k->key.String();
  int last = static_cast<int>(items_.size()) - 1;
  if (name == "up" || name == "k" || name == "ctrl+p") {
    // Movement stops at both ends and does not wrap around.
    cursor_ = cursor_ > 0 ? cursor_ - 1 : 0;
  } else if (name == "down" || name == "j" || name == "ctrl+n" || name == "tab") {
    cursor_ = cursor_ < last ? cursor_ + 1 : last;
  } else if (name == "home") {
    cursor_ = 0;
  } else if (name == "end") {
    // last is -1 for an empty list; the cursor then becomes 0.
    cursor_ = std::max(last, 0);
  } else if (name == "enter" && !items_.empty()) {
    // Reached only with a non-empty list, since View indexes items_ by cursor_ once done_ is set.
    done_ = true;
    return Quit();
  } else if (name == "ctrl+d") {
    err_ = kPromptEOF;
    return Quit();
  }
  return nullptr;
}

std::string SelectModel::View() {
  // The finished question shrinks to one line that names the choice.
  if (done_) return "✓ " + kGreen.Render(items_[static_cast<size_t>(cursor_)], color);
  std::string out = kLabelStyle.Render(label_ + ":", color);
  out += "  " + kFaint.Render("(↑/↓ to move, enter to choose)", color);
  for (size_t i = 0; i < items_.size(); ++i) {
    out += "\n";
    if (static_cast<int>(i) == cursor_) {
      out += "▸ " + kCyan.Render(items_[i], color);
    } else {
      out += "  " + items_[i];
    }
  }
  return out;
}

InputModel::InputModel(std::string label, std::string def, Validator validate, Kind kind)
    : label_(std::move(label)), def_(std::move(def)), validate_(std::move(validate)), kind_(kind) {
  // View writes the label itself, so the field needs no prompt of its own.
  input_.prompt = "";
  input_.Focus();
}

// Enter, an ending message and Ctrl-D on an empty field are handled here; other keys go on to
// input_. Messages that are not keys, such as a new window size, do not reach it.
Cmd InputModel::Update(const Msg& msg) {
  if (done_ || !err_.empty()) return nullptr;
  if (std::string e = abandoned(msg); !e.empty()) {
    err_ = e;
    return Quit();
  }
  const auto* k = As<KeyMsg>(msg);
  if (k == nullptr) return nullptr;
  std::string name = k->key.String();
  if (name == "enter") {
    std::string answer = input_.Value();
    // The default is filled in before the check, so the validator sees it too. An empty masked
    // answer stays empty.
    if (answer.empty() && kind_ != Kind::kMasked) answer = def_;
    message_ = validate_ ? validate_(answer) : "";
    // A message from the validator keeps the question open, with the typed text untouched for
    // correction.
    if (!message_.empty()) return nullptr;
    answer_ = answer;
    done_ = true;
    return Quit();
  }
  if (name == "ctrl+d" && input_.Value().empty()) {
    err_ = kPromptEOF;
    return Quit();
  }
  std::string before = input_.Value();
  Cmd c = input_.Update(msg);
  // The error goes away only when the text changes; a key that merely moves the cursor leaves it
  // on screen.
  if (input_.Value() != before) message_.clear();
  return c;
}

std::string InputModel::View() {
  std::string label = label_;
  if (kind_ == Kind::kConfirm) label += def_ == "y" ? " [Y/n]" : " [y/N]";
  if (done_) {
    // Stars are counted by code point, so "é" gives one star and not two. A yes/no answer is shown
    // as it was understood: "Y" appears as "y".
    std::string shown = kind_ == Kind::kMasked
                            ? std::string(ToU32(answer_).size(), '*')
                            : (kind_ == Kind::kConfirm
                                   ? std::string(ConfirmAnswer(answer_, def_ == "y") ? "y" : "n")
                                   : answer_);
    return kGreen.Render("✓", color) + " " + label + ": " + shown;
  }
  std::string out = kLabelStyle.Render(label + ":", color) + " ";
  if (kind_ == Kind::kMasked) {
    // The stars go into a copy, so input_ keeps the real text for Enter.
    TextInput stars = input_;
    stars.SetValueUnlimited(std::string(ToU32(input_.Value()).size(), '*'));
    stars.SetCursor(input_.Cursor());
    out += stars.View(color);
  } else {
    TextInput shown = input_;
    // Only a text question shows its default inside the empty field; a yes/no question has it in
    // the label.
    if (input_.Value().empty() && !def_.empty() && kind_ == Kind::kText) {
      shown.placeholder = def_;
    }
    out += shown.View(color);
  }
  if (!message_.empty()) out += "\n" + kRed.Render("✗ " + message_, color);
  return out;
}

namespace {

class TerminalPrompter : public Prompter {
 public:
  TerminalPrompter(std::ostream& out, base::EnvLookup lookupEnv, int inFd, int outFd)
      : out_(out),
        lookupEnv_(std::move(lookupEnv)),
        color_(ModeFor(outFd, lookupEnv_)),
        in_(inFd),
        fd_(outFd) {}

  Result<int> Select(const std::string& label, const std::vector<std::string>& items,
                     int cursor) override {
    VELMORA_TRY(NeedTerminal(label));
    SelectModel m(label, items, cursor);
    m.color = color_;
    VELMORA_TRY(RunScreen(m));
    // RunScreen reports failures of the program itself; a question the user abandoned ends
    // normally there and leaves its reason in Err().
    if (!m.Err().empty()) return Fail(m.Err());
    return m.Chosen();
  }

  Result<std::string> Input(const std::string& label, const std::string& def,
                            const Validator& validate) override {
    return Ask(label, def, validate, InputModel::Kind::kText);
  }

  Result<std::string> Masked(const std::string& label, const Validator& validate) override {
    return Ask(label, "", validate, InputModel::Kind::kMasked);
  }

  Result<bool> Confirm(const std::string& label, bool def) override {
    auto a = Ask(label, def ? "y" : "n", nullptr, InputModel::Kind::kConfirm);
    if (!a) return std::unexpected(a.error());
    // Update has already turned an empty answer into the "y" or "n" passed as the default.
    return ConfirmAnswer(*a, def);
  }

 private:
  // Without a terminal the program reads no keys and sends no InputClosedMsg, so the question
  // would wait until a signal came.
  Status NeedTerminal(const std::string& label) {
    if (base::IsTerminal(in_)) return Ok();
    return Failf("cannot ask \"{}\": standard input is not a terminal", label);
  }

  Status RunScreen(Model& m) {
    ProgramOptions o;
    o.output = &out_;
    // With -1 the program treats the output as no terminal and writes only the first and the last
    // frame.
    o.outputFd = base::IsTerminal(fd_) ? fd_ : -1;
    o.inputFd = in_;
    // Allows about 60 frames a second, against 20 with the default of 50 ms, so typed keys show up
    // sooner.
    o.frameInterval = std::chrono::milliseconds(16);
    o.lookupEnv = lookupEnv_;
    o.everyFrame = true;
    Program p(m, o);
    return p.Run();
  }

  Result<std::string> Ask(const std::string& label, const std::string& def,
                          const Validator& validate, InputModel::Kind kind) {
    VELMORA_TRY(NeedTerminal(label));
    InputModel m(label, def, validate, kind);
    m.color = color_;
    VELMORA_TRY(RunScreen(m));
    if (!m.Err().empty()) return Fail(m.Err());
    return m.Answer();
  }

  std::ostream& out_;
  // Must stay declared before color_, whose initializer reads it: members are initialized in the
  // order of declaration.
  base::EnvLookup lookupEnv_;
  ColorMode color_;
  int in_;
  int fd_;
};

}  // namespace

// The prompter keeps a reference to out, which must outlive it, and leaves both descriptors open
// for the caller.
std::unique_ptr<Prompter> NewTerminalPrompter(std::ostream& out, base::EnvLookup lookupEnv,
                                              int inFd, int outFd) {
  return std::make_unique<TerminalPrompter>(out, std::move(lookupEnv), inFd, outFd);
}

}  // namespace velmora::tui
