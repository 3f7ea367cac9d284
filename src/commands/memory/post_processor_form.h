// The settings form of the chat post-processor that `memory retrieve
// --post-processor-interactive` opens: nine settings, the ones that need a
// reranker or an LLM disabled until one is chosen, defaults filled in when
// one is, and the configuration object made of the enabled, non-blank
// settings. The wizard (post_processor_tui.h) owns the form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tui/program.h"
#include "tui/style.h"
#include "tui/widgets.h"

namespace velmora::commands::memory {

struct ChatPostProcessorConfig {
  std::string RerankerID;
  std::optional<double> RelevanceThreshold;
  bool ChronologicalResort = false;
  std::string LLMID;
  double LLMTemperature = 0.3;
  int64_t MaxResults = 10;
  std::string SystemPrompt;
  std::string Prompt;
  int64_t GenTokenBudget = 512;
};
extern const ChatPostProcessorConfig defaultChatPostProcessorConfig;

// The prompts filled in when an LLM is chosen and the prompt is blank; sent
// to the server as they are (the server fills the template in).
extern const char* const defaultSystemPrompt;
extern const char* const defaultPrompt;

// "true", "t", "1", "yes" or "y", trimmed and in any case.
bool isTruthy(std::string_view text);

using FieldType = std::string;  // reranker_list, llm_list, int, float, bool, textarea, string

struct Field {
  std::string Label, Key;
  FieldType Type;
  std::string Description;
  tui::TextInput Input;
  tui::TextArea TextArea;
  bool IsTextArea = false, IsToggle = false, ToggleValue = false, Disabled = false;
  std::string lastValue;

  std::string StringValue() const;
  void SetStringValue(const std::string& v);
  void applyStyles(bool isDark);
};

Field createField(const std::string& label, const std::string& key, const std::string& value,
                  const FieldType& fieldType, const std::string& description);

// The form's messages to the wizard and to itself.
struct rerankerChangedMsg {
  std::string New;
};
struct llmChangedMsg {
  std::string New;
};
struct openListRequestedMsg {
  std::string Which;  // "reranker" or "llm"
};
struct submitFormMsg {};
struct cancelMsg {};

class formModel {
 public:
  explicit formModel(const ChatPostProcessorConfig& cfg);

  tui::Cmd Init();
  tui::Cmd Update(const tui::Msg& msg);
  std::string View();
  void SetSize(int width, int height);
  void setDarkBackground(bool isDark);

  void setValue(const std::string& key, const std::string& value);
  int getIndexByKey(const std::string& key) const;
  Field* get(const std::string& key);
  void setDisabled(const std::string& key, bool disabled);
  tui::Cmd setFocus(int index);
  tui::Cmd moveFocus(int direction);

  void applyDependenciesAtInit();
  void onRerankerSelected(const std::string& id);
  void onRerankerCleared();
  void onLLMSelected(const std::string& id);
  void onLLMCleared();

  tui::Cmd updateFocusedInput(const tui::Msg& msg);
  std::string renderFormContent() const;
  void scrollToFocusedField();
  // The configuration: key to value (text, bool, integer or real).
  nlohmann::json buildConfigMap() const;
  void render();

  std::vector<Field> fields;
  int focusIndex = 0;
  tui::Viewport viewport;
  bool ready = false;
  int width = 0, height = 0;
  bool isDark = true;
  bool rerankerListReady = false, llmListReady = false;
  // Set when a list failed to load: its field says so instead of "loading".
  std::string rerankerListError, llmListError;
  // The colour mode the form is drawn in.
  tui::ColorMode color = tui::ColorMode::kNone;

 private:
  void applyLLMDefaults();
  void restyle();
};

}  // namespace velmora::commands::memory
