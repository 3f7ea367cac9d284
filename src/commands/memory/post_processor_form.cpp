/*
 * Holds the state of the settings form, turns key presses into edits and focus moves, and draws
 * the result into a scrolling viewport. The order of the field vector is both the drawing order
 * and the tab order, and an index one past its end stands for the save button. Edits run from
 * Update through updateFocusedInput; a changed reranker or LLM id comes back as a message that
 * enables or clears the settings depending on it. SetSize must have run once before anything is
 * laid out, and buildConfigMap finally reads the fields back as JSON.
 */
#include "commands/memory/post_processor_form.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "tui/keys.h"

namespace velmora::commands::memory {
namespace {

const tui::Style focusedStyle = tui::Style().Foreground(205);
const tui::Style blurredStyle = tui::Style().Foreground(240);
const tui::Style noStyle;
// A copy of blurredStyle, so it has to stay below it: objects at namespace scope in one file are
// initialised from top to bottom.
const tui::Style helpStyle = blurredStyle;
const tui::Style titleStyle = tui::Style().Bold().Foreground(99);
const tui::Style descStyle = tui::Style().Foreground(244);
const tui::Style disabledStyle = tui::Style().Foreground(244);

constexpr const char* kThresholdHelp =
    "Cohere/Jina/Qwen/Voyage scores peak anywhere from ~0.05 to ~0.9; set a cutoff only after "
    "inspecting the provider's distribution.\n"
    "`max_results` is enforced after filtering, so aggressive thresholds can return fewer items "
    "than requested.";
// Has to equal the number of lines in kThresholdHelp (one line break, so two lines), because
// scrollToFocusedField adds this constant and does not look at the text.
constexpr int relevanceThresholdHelpLineCount = 2;
// Used both as the height of the text areas and in the scroll arithmetic, so the two change
// together.
constexpr int kTextAreaLines = 8;

std::string FocusedButton(tui::ColorMode mode) {
  return focusedStyle.Render("[ Save & Continue ]", mode);
}
std::string BlurredButton(tui::ColorMode mode) {
  return "[ " + blurredStyle.Render("Save & Continue", mode) + " ]";
}

// Takes the place of a field's description while it is disabled. The keys are those of
// kRerankerDependents and kLLMDependents; a key added there without a line here gets an empty
// hint.
std::string DisabledHint(const std::string& key) {
  if (key == "max_results") return "  Max results requires a reranker to be selected first";
  if (key == "relevance_threshold") return "  Threshold requires a reranker to be selected first";
  if (key == "llm_temp") return "  Temperature requires an LLM to be selected first";
  if (key == "gen_token_budget") return "  Token budget requires an LLM to be selected first";
  if (key == "sys_prompt") return "  System prompt requires an LLM to be selected first";
  if (key == "prompt") return "  User prompt requires an LLM to be selected first";
  return "";
}

// Field keys that are switched together when an id is chosen or cleared. They must match the keys
// given in the formModel constructor, since setDisabled and setValue silently skip a key they
// can't find.
const std::vector<std::string> kRerankerDependents = {"relevance_threshold", "max_results"};
const std::vector<std::string> kLLMDependents = {"llm_temp", "gen_token_budget", "sys_prompt",
                                                 "prompt"};

std::string Trim(const std::string& s) { return std::string(base::TrimSpace(s)); }

// Accepts a whole decimal number with an optional sign and nothing around it: "+12" gives 12,
// while "12 ", "1.5" and a number too large for 64 bits give nullopt.
std::optional<int64_t> ParseInt(const std::string& s) {
  std::string_view v = s;
  if (v.starts_with('+')) v.remove_prefix(1);
  // from_chars takes "-" but not "+", so the plus was removed by hand; this line then refuses "+"
  // alone, "++5" and "+-5", the last of which would otherwise read as -5.
  if (v.empty() || v[0] == '+' || (v[0] == '-' && s[0] == '+')) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

// strtod accepts more than a setting should, so leading white space, hexadecimal and "nan(...)"
// are refused first. Plain "nan" and "inf" do pass, and GetConfigJSON turns them into an error
// later.
std::optional<double> ParseFloat(const std::string& s) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  std::string lower = base::ToLower(s);
  std::string_view body = lower;
  if (body.starts_with('+') || body.starts_with('-')) body.remove_prefix(1);
  if (body.starts_with("nan") && body != "nan") return std::nullopt;  // no "nan(...)"
  if (body.starts_with("0x")) return std::nullopt;
  // strtod sets errno on a range error but does not reset it on success, so an old ERANGE would
  // otherwise be mistaken for this call's.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must have been used, so "0.5x" is refused.
  if (end != s.c_str() + s.size()) return std::nullopt;
  // ERANGE is also reported for numbers too close to zero; those are kept, and just the overflow,
  // such as "1e999", is refused.
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;  // out of range
  return d;
}

}  // namespace

const ChatPostProcessorConfig defaultChatPostProcessorConfig{};

const char* const defaultSystemPrompt =
    "You are an AI assistant that synthesizes retrieved memory content to answer one specific "
    "user query. Your task is to provide insights that directly address the user's question "
    "using the retrieved data.\n"
    "\n"
    "IMPORTANT GUIDELINES:\n"
    "1. Preserve the specific details, numbers, dates and facts that are relevant to the "
    "query.\n"
    "2. Never generalize specifics away: if the data says \"$2,450,000\", write \"$2,450,000\", "
    "not \"a significant amount\".\n"
    "3. Focus on the information that helps the user decide or understand.\n"
    "4. If the retrieved data does not address the query, say so plainly.\n"
    "5. Do not offer suggestions, recommendations or further assistance.\n"
    "6. Do not mention other sources or next steps.\n"
    "7. Keep the response under four sentences, but put completeness and accuracy first.\n"
    "8. Use a conversational but informative tone.";

// The names context, userQuery and dataSection are part of the text that is sent, so renaming one
// here changes the template's contract with the server.
const char* const defaultPrompt =
    "{%- if context|length > 0 %}\n"
    "Previous conversation context:\n"
    "{%- for contextItem in context %}\n"
    "- {{ contextItem }}\n"
    "{%- endfor %}\n"
    "{% endif %}\n"
    "User's Query: \"{{ userQuery }}\"\n"
    "\n"
    "Retrieved Memory Data:\n"
    "{{ dataSection }}\n"
    "\n"
    "Give a targeted response to the user's query that includes all relevant specific details, "
    "numbers and facts from the retrieved data.";

// Text outside this list counts as false, including "on" and blank text.
bool isTruthy(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  return t == "true" || t == "t" || t == "1" || t == "yes" || t == "y";
}

std::string Field::StringValue() const {
  if (IsToggle) return ToggleValue ? "true" : "false";
  if (IsTextArea) return TextArea.Value();
  return Input.Value();
}

void Field::SetStringValue(const std::string& v) {
  if (IsToggle) {
    ToggleValue = isTruthy(v);
  } else if (IsTextArea) {
    TextArea.SetValue(v);
  } else {
    Input.SetValue(v);
  }
  // Read back from the widget instead of copied from v, so that a toggle given "yes" records
  // "true" and an input records the text it really holds.
  lastValue = StringValue();
}

// The colours are stored in the widgets, not worked out while drawing, so this has to run again
// after a change of focus or of Disabled. A toggle has no widget here; renderFormContent picks its
// style.
void Field::applyStyles(bool /*isDark*/) {
  // The palette entries read well on dark and light backgrounds alike; the
  // background only matters to the widgets' own defaults, which have none.
  if (IsToggle) return;
  if (IsTextArea) {
    TextArea.lineNumberStyle = tui::Style().Foreground(238);
    if (Disabled) {
      TextArea.baseStyle = disabledStyle;
    } else {
      TextArea.baseStyle = TextArea.Focused() ? focusedStyle : blurredStyle;
    }
    return;
  }
  if (Input.Focused()) {
    Input.promptStyle = focusedStyle;
    Input.textStyle = focusedStyle;
  } else if (Disabled) {
    Input.promptStyle = disabledStyle;
    Input.textStyle = disabledStyle;
  } else {
    Input.promptStyle = noStyle;
    Input.textStyle = noStyle;
  }
}

// Builds a field whose type decides the widget: "bool" a toggle, "textarea" a text area, and other
// types a one-line input. The int and float types get a shorter limit and a zero as placeholder,
// but the text is not checked until buildConfigMap parses it.
Field createField(const std::string& label, const std::string& key, const std::string& value,
                  const FieldType& fieldType, const std::string& description) {
  Field f;
  f.Label = label;
  f.Key = key;
  f.Type = fieldType;
  f.Description = description;
  if (fieldType == "bool") {
    f.IsToggle = true;
    f.ToggleValue = isTruthy(value);
    f.lastValue = f.ToggleValue ? "true" : "false";
    return f;
  }
  if (fieldType == "textarea") {
    f.IsTextArea = true;
    f.TextArea.width = 90;
    f.TextArea.height = kTextAreaLines;
    f.TextArea.showLineNumbers = true;
    f.TextArea.insertNewline = true;
    f.TextArea.placeholder = "Enter " + base::ToLower(label) + "...";
    // The starting value goes in before charLimit is assigned, and through the unlimited setter,
    // so the order matters for a configured prompt longer than 2000 characters.
    f.TextArea.SetValueUnlimited(value);
    f.TextArea.charLimit = 2000;
  } else {
    int width = 40, limit = 256;
    std::string placeholder;
    if (fieldType == "reranker_list" || fieldType == "llm_list") {
      width = 50;
      limit = 100;
      if (value.empty()) placeholder = "Enter to select";
    } else if (fieldType == "int") {
      limit = 10;
      placeholder = "0";
    } else if (fieldType == "float") {
      limit = 10;
      placeholder = "0.0";
    } else if (value.empty()) {
      placeholder = "Enter " + base::ToLower(label);
    }
    f.Input.width = width;
    f.Input.placeholder = placeholder;
    f.Input.SetValueUnlimited(value);
    f.Input.charLimit = limit;
  }
  f.lastValue = value;
  f.applyStyles(true);
  return f;
}

// The order of these calls fixes the indices used by focus: reranker_id is 0, prompt is 8 and the
// save button is 9.
formModel::formModel(const ChatPostProcessorConfig& cfg) {
  fields.push_back(createField("Reranker ID", "reranker_id", cfg.RerankerID, "reranker_list",
                               "Select reranker to use (optional)"));
  fields.push_back(createField("Max Results", "max_results", std::to_string(cfg.MaxResults), "int",
                               "Maximum results to return"));
  // Two decimals are shown, so a configured 0.456 starts as "0.46"; an unset threshold starts
  // blank, which buildConfigMap leaves out.
  fields.push_back(
      createField("Relevance Threshold", "relevance_threshold",
                  cfg.RelevanceThreshold ? fmt::format("{:.2f}", *cfg.RelevanceThreshold) : "",
                  "float", "Leave blank to accept all reranked items."));
  fields.push_back(createField("Chronological Resort", "chronological_resort",
                               cfg.ChronologicalResort ? "true" : "false", "bool",
                               "Resort results by creation time"));
  fields.push_back(createField("LLM ID", "llm_id", cfg.LLMID, "llm_list",
                               "Select LLM for summarization (optional)"));
  fields.push_back(createField("LLM Temperature", "llm_temp",
                               fmt::format("{:.2f}", cfg.LLMTemperature), "float",
                               "Temperature for LLM generation (0.0\u20132.0)"));
  fields.push_back(createField("Token Budget", "gen_token_budget",
                               std::to_string(cfg.GenTokenBudget), "int",
                               "Token budget for generation"));
  fields.push_back(createField("System Prompt", "sys_prompt", cfg.SystemPrompt, "textarea",
                               "Custom system prompt (optional)"));
  fields.push_back(createField("User Prompt", "prompt", cfg.Prompt, "textarea",
                               "Custom user prompt template (optional)"));
  isDark = true;
  // Runs before the focus is placed, because the search below depends on the Disabled flags it
  // sets. The setFocus call afterwards also applies the matching colours.
  applyDependenciesAtInit();
  int first = static_cast<int>(fields.size());
  for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
    if (!fields[static_cast<size_t>(i)].Disabled) {
      first = i;
      break;
    }
  }
  (void)setFocus(first);
}

tui::Cmd formModel::Init() { return nullptr; }  // the cursor does not blink

int formModel::getIndexByKey(const std::string& key) const {
  for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
    if (fields[static_cast<size_t>(i)].Key == key) return i;
  }
  return -1;
}

// Returns null for an unknown key. The pointer goes into the fields vector, so adding or removing
// fields makes it invalid.
Field* formModel::get(const std::string& key) {
  int i = getIndexByKey(key);
  return i < 0 ? nullptr : &fields[static_cast<size_t>(i)];
}

// Sets the text without raising a changed message. That lets onRerankerSelected write the id while
// handling such a message without setting off another one.
void formModel::setValue(const std::string& key, const std::string& value) {
  if (Field* f = get(key)) f->SetStringValue(value);
}

void formModel::setDisabled(const std::string& key, bool disabled) {
  if (Field* f = get(key)) f->Disabled = disabled;
}

void formModel::restyle() {
  for (auto& f : fields) f.applyStyles(isDark);
}

// Rebuilds the viewport's whole content. The onRerankerSelected family changes and restyles fields
// but does not draw, so its callers call this afterwards.
void formModel::render() {
  if (!ready) return;
  viewport.SetContent(renderFormContent());
}

void formModel::SetSize(int w, int h) {
  width = w;
  height = h;
  viewport.width = w;
  // Leaves rows for what View draws around the viewport: the title, the rule and the scroll line.
  // A window 24 rows high gives 20, and a tiny one still gets one row.
  viewport.height = std::max(1, h - 4);
  ready = true;
  render();
}

void formModel::setDarkBackground(bool dark) {
  isDark = dark;
  restyle();
  render();
}

// Moves the focus to a field, or to the save button when index equals the number of fields; other
// values are clamped into that range. It blurs the remaining inputs, so at most one widget takes
// keys. Before the first SetSize it changes just the focus and the colours.
tui::Cmd formModel::setFocus(int index) {
  focusIndex = std::clamp(index, 0, static_cast<int>(fields.size()));
  for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
    Field& f = fields[static_cast<size_t>(i)];
    // A focused toggle has no widget to focus, so focusIndex alone marks it.
    bool focus = i == focusIndex && !f.Disabled && !f.IsToggle;
    if (f.IsTextArea) {
      focus ? f.TextArea.Focus() : f.TextArea.Blur();
    } else if (!f.IsToggle) {
      focus ? f.Input.Focus() : f.Input.Blur();
    }
  }
  restyle();
  if (ready) {
    render();
    scrollToFocusedField();
  }
  return nullptr;
}

// Steps through the fields plus the button as a ring, passing over disabled fields. The button is
// a stop that can't be disabled, so a step of one in either direction finds a place to land. With
// no reranker and no LLM, going down from 0 skips 1 and 2 and lands on 3, and going down from 4
// lands on the button at 9.
tui::Cmd formModel::moveFocus(int direction) {
  const int n = static_cast<int>(fields.size());
  const int stops = n + 1;
  // The remainder of a negative number is negative in C++, hence the second addition: going up
  // from 0 gives -1, then -1 + 10 = 9, the button.
  auto wrap = [&](int i) { return ((i % stops) + stops) % stops; };
  int pos = wrap(focusIndex + direction);
  int steps = 0;
  while (pos < n && fields[static_cast<size_t>(pos)].Disabled) {
    if (++steps > n || direction == 0) return setFocus(focusIndex);
    pos = wrap(pos + (direction == 0 ? 1 : direction));
  }
  return setFocus(pos);
}

// Fills blank or zero settings and leaves others as they are. It uses the results of get without a
// null check, so these four keys must exist in fields.
void formModel::applyLLMDefaults() {
  Field* temp = get("llm_temp");
  std::string t = Trim(temp->StringValue());
  // "0.00" is listed because the constructor writes a zero temperature with two decimals.
  if (t.empty() || t == "0" || t == "0.00") temp->SetStringValue("0.30");
  Field* budget = get("gen_token_budget");
  std::string b = Trim(budget->StringValue());
  if (b.empty() || b == "0") budget->SetStringValue("512");
  Field* sys = get("sys_prompt");
  if (Trim(sys->StringValue()).empty()) sys->SetStringValue(defaultSystemPrompt);
  Field* prompt = get("prompt");
  if (Trim(prompt->StringValue()).empty()) prompt->SetStringValue(defaultPrompt);
}

// Sets the starting state from the configured ids; an id made of spaces counts as none. Unlike the
// cleared handlers it keeps the values of disabled fields, so a max_results of 10 is still there
// when a reranker is first chosen.
void formModel::applyDependenciesAtInit() {
  bool reranker = !Trim(get("reranker_id")->StringValue()).empty();
  bool llm = !Trim(get("llm_id")->StringValue()).empty();
  for (const auto& k : kRerankerDependents) setDisabled(k, !reranker);
  for (const auto& k : kLLMDependents) setDisabled(k, !llm);
  if (reranker) {
    std::string m = Trim(get("max_results")->StringValue());
    if (m.empty() || m == "0") setValue("max_results", "5");
  }
  if (llm) applyLLMDefaults();
}

// Serves both a pick from the list and an id typed by hand. An empty id leaves the id field alone
// but still enables the dependents.
void formModel::onRerankerSelected(const std::string& id) {
  if (!id.empty()) setValue("reranker_id", id);
  for (const auto& k : kRerankerDependents) setDisabled(k, false);
  std::string m = Trim(get("max_results")->StringValue());
  // Just a blank or zero value is replaced, so a number the user entered survives a change of
  // reranker.
  if (m.empty() || m == "0") setValue("max_results", "5");
  restyle();
}

// Empties the dependents as well as disabling them, so the next selection starts from the
// defaults: max_results becomes 5 and the threshold stays blank.
void formModel::onRerankerCleared() {
  for (const auto& k : kRerankerDependents) {
    setDisabled(k, true);
    setValue(k, "");
  }
  restyle();
}

void formModel::onLLMSelected(const std::string& id) {
  if (!id.empty()) setValue("llm_id", id);
  for (const auto& k : kLLMDependents) setDisabled(k, false);
  applyLLMDefaults();
  restyle();
}

// Custom prompts are dropped here too; choosing an LLM again brings in the default prompts, not
// the earlier text.
void formModel::onLLMCleared() {
  for (const auto& k : kLLMDependents) {
    setDisabled(k, true);
    setValue(k, "");
  }
  restyle();
}

// Hands the message to the focused widget and compares the text before and after. Moving the
// cursor changes no text and so raises no message, while an edit of an id field also posts the
// trimmed id for Update to act on.
tui::Cmd formModel::updateFocusedInput(const tui::Msg& msg) {
  if (focusIndex >= static_cast<int>(fields.size())) return nullptr;
  Field& f = fields[static_cast<size_t>(focusIndex)];
  if (f.Disabled || f.IsToggle) return nullptr;
  std::string before = f.StringValue();
  tui::Cmd cmd = f.IsTextArea ? f.TextArea.Update(msg) : f.Input.Update(msg);
  std::string after = f.StringValue();
  if (after == before) return cmd;
  f.lastValue = after;
  std::string trimmed = Trim(after);
  if (f.Key == "llm_id") {
    return tui::Batch({cmd, [trimmed] { return tui::Msg(llmChangedMsg{trimmed}); }});
  }
  if (f.Key == "reranker_id") {
    return tui::Batch({cmd, [trimmed] { return tui::Msg(rerankerChangedMsg{trimmed}); }});
  }
  return cmd;
}

// Handles the form's own change messages first, then the keys with a fixed meaning, and passes the
// rest to the viewport and the focused widget.
tui::Cmd formModel::Update(const tui::Msg& msg) {
  if (auto* m = tui::As<rerankerChangedMsg>(msg)) {
    // The message was queued when the text changed, and the text may have moved on since. If "a"
    // arrives when the field already holds "ab", it is dropped, and the message for "ab" does the
    // work.
    if (m->New == Trim(get("reranker_id")->StringValue())) {
      m->New.empty() ? onRerankerCleared() : onRerankerSelected(m->New);
      render();
    }
    return nullptr;
  }
  if (auto* m = tui::As<llmChangedMsg>(msg)) {
    if (m->New == Trim(get("llm_id")->StringValue())) {
      m->New.empty() ? onLLMCleared() : onLLMSelected(m->New);
      render();
    }
    return nullptr;
  }
  const int n = static_cast<int>(fields.size());
  // Pasted text skips the key bindings and goes to the field as input.
  if (auto* k = tui::As<tui::KeyMsg>(msg); k && !k->key.paste) {
    const std::string name = k->key.String();
    if (name == "up" || name == "shift+tab") return moveFocus(-1);
    if (name == "down" || name == "tab") return moveFocus(+1);
    if (name == "esc" || name == "ctrl+c") return [] { return tui::Msg(cancelMsg{}); };
    if (name == "pgup" || name == "pgdown") {
      name == "pgup" ? viewport.PageUp() : viewport.PageDown();
      return nullptr;
    }
    const bool onButton = focusIndex >= n;
    // Null on the button. That is safe below because enter and space return on the button before f
    // is read.
    Field* f = onButton ? nullptr : &fields[static_cast<size_t>(focusIndex)];
    if (name == "enter" || name == "space") {
      if (onButton) return [] { return tui::Msg(submitFormMsg{}); };
      if (f->IsToggle && !f->Disabled) {
        f->ToggleValue = !f->ToggleValue;
        f->lastValue = f->StringValue();
        render();
        // Enter flips the toggle and moves on, while space flips it and stays.
        return name == "enter" ? moveFocus(+1) : nullptr;
      }
    }
    if (name == "enter") {
      if (f->IsTextArea && !f->Disabled) {
        // In a text area enter belongs to the widget, so leaving it takes tab or an arrow key.
        tui::Cmd cmd = updateFocusedInput(msg);
        render();
        return cmd;
      }
      // Until the list has loaded, enter simply moves on, so an id can still be typed by hand when
      // loading failed.
      if (!f->Disabled && f->Type == "reranker_list" && rerankerListReady) {
        return [] { return tui::Msg(openListRequestedMsg{"reranker"}); };
      }
      if (!f->Disabled && f->Type == "llm_list" && llmListReady) {
        return [] { return tui::Msg(openListRequestedMsg{"llm"}); };
      }
      return moveFocus(+1);
    }
  }
  (void)viewport.Update(msg);
  tui::Cmd cmd = updateFocusedInput(msg);
  render();
  return cmd;
}

// Writes, for a field, its label, the widget, a hint or description where one applies, and an
// empty line. Changes to this layout affect scrollToFocusedField, which works from line counts and
// not from this text.
std::string formModel::renderFormContent() const {
  std::string out;
  for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
    const Field& f = fields[static_cast<size_t>(i)];
    const bool focused = i == focusIndex;
    const tui::Style& label = f.Disabled ? disabledStyle : focused ? focusedStyle : blurredStyle;
    out += label.Render(f.Label + ":", color) + "\n";
    if (f.Key == "relevance_threshold") {
      std::vector<std::string> help;
      for (const auto& l : tui::SplitLines(kThresholdHelp)) help.push_back("  " + l);
      out += descStyle.Render(base::Join(help, "\n"), color) + "\n";
    }
    if (f.IsToggle) {
      std::string text = std::string(f.ToggleValue ? "[\u2713]" : "[ ]") + " " + f.Description;
      out += (f.Disabled ? disabledStyle : focused ? focusedStyle : noStyle).Render(text, color);
    } else if (f.IsTextArea) {
      out += f.TextArea.View(color);
    } else {
      out += f.Input.View(color);
    }
    out += "\n";
    // A disabled field shows its hint all the time; an enabled one shows its description just
    // while it has the focus.
    if (f.Disabled) {
      out += descStyle.Render(DisabledHint(f.Key), color) + "\n";
    } else if (focused) {
      std::string desc = f.Description;
      if (f.Type == "reranker_list" || f.Type == "llm_list") {
        bool ready = f.Type == "reranker_list" ? rerankerListReady : llmListReady;
        const std::string& err = f.Type == "reranker_list" ? rerankerListError : llmListError;
        if (ready) {
          desc += " (Press Enter to select from list)";
        } else if (!err.empty()) {
          // The error text comes from outside the form, so its control characters are escaped
          // before they reach the terminal.
          desc += " (Options could not be loaded: " + base::EscapeControls(err) + ")";
        } else {
          desc += " (Loading options...)";
        }
      }
      out += descStyle.Render("  " + desc, color) + "\n";
    }
    out += "\n";
  }
  out +=
      focusIndex >= static_cast<int>(fields.size()) ? FocusedButton(color) : BlurredButton(color);
  out += "\n\n";
  return out;
}

void formModel::scrollToFocusedField() {
  if (!ready || focusIndex >= static_cast<int>(fields.size())) return;
  auto lines = [](const Field& f) {
    int n = 1;
    if (f.Key == "relevance_threshold") n += relevanceThresholdHelpLineCount;
    n += f.IsTextArea ? kTextAreaLines : 1;
    return n + 1;
  };
  int L = 0;
  for (int i = 0; i < focusIndex; ++i) L += lines(fields[static_cast<size_t>(i)]);
  const Field& f = fields[static_cast<size_t>(focusIndex)];
  int T = L + 1;
  int E = L + 1;
  if (f.Key == "relevance_threshold") E += relevanceThresholdHelpLineCount;
  E += f.IsTextArea ? kTextAreaLines : 1;
  if (!f.Description.empty()) E += 1;
  if (viewport.YOffset() > T) {
    viewport.SetYOffset(T);
  } else if (viewport.YOffset() + viewport.height < E) {
    // Puts line E at the bottom of the viewport: E = 30 with a height of 20 gives an offset of 10.
    // The max keeps the offset from going below zero.
    viewport.SetYOffset(std::max(0, E - viewport.height));
  }
}

std::string formModel::View() {
  if (!ready) return "\n  Initializing...";
  std::string instruction = "Navigate: Tab/Shift+Tab, Enter to save, Esc to cancel";
  instruction += (rerankerListReady || llmListReady) ? " (Enter on list fields to select)"
                                                     : " (Loading options...)";
  std::string rule;
  // The line character takes several bytes in UTF-8, so it is appended as a string, once per
  // column up to 80.
  for (int i = 0; i < std::min(width, 80); ++i) rule += "\u2500";
  std::string out =
      fmt::format("{}  {}\n{}\n", titleStyle.Render("ChatPostProcessor Configuration", color),
                  helpStyle.Render(instruction, color), rule);
  out += viewport.View();
  out +=
      "\n" + helpStyle.Render(fmt::format("Scroll: {:3.0f}% | PgUp/PgDn to scroll, Tab to navigate",
                                          viewport.ScrollPercent() * 100),
                              color);
  return out;
}

// Makes a flat object from the enabled fields. Toggles are written even when false, blank text is
// left out, and a number that does not parse is left out as well. Text values go in untrimmed.
nlohmann::json formModel::buildConfigMap() const {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& f : fields) {
    if (f.Disabled) continue;
    if (f.IsToggle) {
      out[f.Key] = f.ToggleValue;
      continue;
    }
    std::string text = f.StringValue();
    if (base::TrimSpace(text).empty()) continue;
    if (f.Type == "int") {
      if (auto n = ParseInt(text)) out[f.Key] = *n;
    } else if (f.Type == "float") {
      // Stored as a real even for whole input, so "1" becomes 1.0 in the JSON.
      if (auto d = ParseFloat(text)) out[f.Key] = *d;
    } else {
      out[f.Key] = text;
    }
  }
  return out;
}

}  // namespace velmora::commands::memory
