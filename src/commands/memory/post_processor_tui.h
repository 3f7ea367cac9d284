// The interactive post-processor wizard of `memory retrieve
// --post-processor-interactive`: the settings form (post_processor_form.h)
// beside a selector over the server's rerankers and LLMs, which load in the
// background as soon as the wizard starts. At the end the caller asks whether
// the user cancelled and takes the configuration as JSON text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "commands/memory/post_processor_form.h"
#include "tui/program.h"
#include "tui/style.h"
#include "tui/widgets.h"

namespace velmora::env {
class Env;
}  // namespace velmora::env

namespace velmora::cli {
class Command;
}  // namespace velmora::cli

namespace velmora::commands::memory {

struct modelItem {
  std::string id;  // UUID text, or "<invalid-uuid:...>"
  std::string name;
  std::string description;
};
using rerankerItem = modelItem;
using llmItem = modelItem;

struct rerankerListLoadedMsg {
  std::vector<rerankerItem> rerankers;
  std::optional<Error> err;
};
struct llmListLoadedMsg {
  std::vector<llmItem> llms;
  std::optional<Error> err;
};
struct listReadyMsg {
  std::string Which;
};
struct rerankerPickedMsg {
  std::string ID;
};
struct llmPickedMsg {
  std::string ID;
};

// The loaders: each lists its models with an empty request over a client of
// the environment and delivers the loaded message (items, or the error of
// the key or the call). The environment outlives the wizard.
tui::Cmd loadRerankerListCmd(const env::Env& env);
tui::Cmd loadLLMListCmd(const env::Env& env);

// "endpoint • model", then " • description" when there is one.
std::string modelItemDescription(const std::string& endpoint, const std::string& model,
                                 const std::string& description);

tui::KeyBinding selectorQuitBinding();

class listSelectorModel {
 public:
  listSelectorModel();
  tui::Cmd Init();
  tui::Cmd Update(const tui::Msg& msg);
  std::string View() const;
  void SetSize(int width, int height);
  void Open(const std::string& which);
  void setDarkBackground(bool isDark);
  tui::Cmd updateActiveList(const tui::Msg& msg);

  bool showing = false;
  std::string which;
  tui::List rerankerList, llmList;
  std::vector<rerankerItem> rerankers;
  std::vector<llmItem> llms;
  bool rerankerLoaded = false, llmLoaded = false;
  int width = 0, height = 0;
  // Where the lists load from; Init loads nothing without one.
  const env::Env* env = nullptr;
  // The colour mode the lists are drawn in.
  tui::ColorMode color = tui::ColorMode::kNone;
};

class PostProcessorTUIModel : public tui::Model {
 public:
  explicit PostProcessorTUIModel(const std::optional<nlohmann::json>& configMap);

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override;

  // The form's configuration as compact JSON (keys in byte order), or an
  // error when a value cannot be encoded (a real that is not finite).
  Result<std::string> GetConfigJSON() const;
  bool WasCancelled() const { return cancelled; }
  // True when an interrupt, termination or hang-up signal ended the form.
  bool WasInterrupted() const { return interrupted; }

  formModel form;
  listSelectorModel list;
  bool done = false, cancelled = false, interrupted = false;
  int width = 0, height = 0;
};

// Runs the wizard on the terminal until it ends, its lists loading from the
// command's environment; fails when standard input or output is not a
// terminal (the form could never be answered).
Status RunPostProcessorTUI(cli::Command& cmd, PostProcessorTUIModel& wizard);

// The settings seeded from the post-processor arguments (keys of the wrong
// JSON type are ignored).
ChatPostProcessorConfig postProcessorConfigFromArgs(const std::optional<nlohmann::json>& args);

}  // namespace velmora::commands::memory
