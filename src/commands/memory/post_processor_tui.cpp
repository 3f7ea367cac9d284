/*
 * Runs the form together with a selector for rerankers and LLMs as one terminal program, showing
 * one of the two at a time. Init starts loading both lists; a loaded list is stored in the
 * selector, whose ready message lets the form offer it. A picked id travels back as a message and
 * is applied through the form's selection handlers. Submitting, cancelling or a signal sets its
 * own flag and quits, and GetConfigJSON then turns the form into text. The selector's env has to
 * be set before the program starts, or no list is loaded.
 */
#include "commands/memory/post_processor_tui.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/llm_service.h"
#include "api/reranker_service.h"
#include "base/terminal.h"
#include "base/uuid.h"
#include "commands/shared/call.h"
#include "env/env.h"
#include "tui/keys.h"

namespace velmora::commands::memory {
namespace {

const tui::Style titleStyle = tui::Style().Bold().Foreground(99);
const tui::Style helpStyle = tui::Style().Foreground(240);

// Bytes that don't form a UUID are shown in hex instead of failing the whole list: 0a ff becomes
// "<invalid-uuid:0aff>".
std::string IDText(const std::string& bytes) {
  auto s = base::uuidBytesToString(bytes);
  if (s) return *s;
  std::string hex;
  // Going through unsigned char keeps a byte such as ff from being formatted as a negative number.
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return "<invalid-uuid:" + hex + ">";
}

// Keeps the order of the items, because the selector uses the list's selected index to look up the
// id in its own vector.
std::vector<tui::ListItem> ToListItems(const std::vector<modelItem>& items) {
  std::vector<tui::ListItem> out;
  for (const auto& it : items) out.push_back({it.name, it.description, it.name});
  return out;
}

tui::List NewList(const std::string& title) {
  tui::List l;
  l.title = title;
  l.width = 80;
  l.height = 15;
  l.showDescription = true;
  l.titleStyle = titleStyle;
  l.quitBinding = selectorQuitBinding();
  return l;
}

}  // namespace

std::string modelItemDescription(const std::string& endpoint, const std::string& model,
                                 const std::string& description) {
  std::string d = fmt::format("{} \u2022 {}", endpoint, model);
  if (!description.empty()) d = fmt::format("{} \u2022 {}", d, description);
  return d;
}

// A list the form offers, called as the list command calls it: one retry of
// a rate-limited reply. The notice of the retry would break into the screen,
// which shows the list as loading meanwhile.
shared::CallSpec formListCall(const char* operation, const char* resource) {
  return {.options = {.Operation = operation,
                      .Resource = resource,
                      .MaxRateLimitRetries = 1,
                      .OnRateLimit = [](std::chrono::nanoseconds, int) {}}};
}

// The returned command keeps a reference to env and runs later, so env must outlive it. A failure
// to connect or to list is carried in the message's err with an empty list, and the wizard shows
// its text.
tui::Cmd loadRerankerListCmd(const env::Env& env) {
  return [&env]() -> tui::Msg {
    auto client = env.Client(api::NewRerankerServiceClient);
    if (!client) return rerankerListLoadedMsg{{}, client.error()};
    auto resp = shared::CallWith(env.settings, env.ctx, formListCall("list rerankers", "reranker"),
                                 **client, &api::RerankerServiceClient::ListRerankers,
                                 v1::ListRerankersRequest());
    if (!resp) return rerankerListLoadedMsg{{}, resp.error()};
    rerankerListLoadedMsg msg;
    for (const auto& r : (*resp)->rerankers()) {
      msg.rerankers.push_back(
          {IDText(r.reranker_id()), r.display_name(),
           modelItemDescription(r.endpoint_url(), r.model_identifier(), r.description())});
    }
    return msg;
  };
}

// Follows the same path as loadRerankerListCmd, including the reference to env that must stay
// valid until the command has run.
tui::Cmd loadLLMListCmd(const env::Env& env) {
  return [&env]() -> tui::Msg {
    auto client = env.Client(api::NewLLMServiceClient);
    if (!client) return llmListLoadedMsg{{}, client.error()};
    auto resp = shared::CallWith(env.settings, env.ctx, formListCall("list LLMs", "LLM"), **client,
                                 &api::LLMServiceClient::ListLLMs, v1::ListLLMsRequest());
    if (!resp) return llmListLoadedMsg{{}, resp.error()};
    llmListLoadedMsg msg;
    for (const auto& m : (*resp)->llms()) {
      msg.llms.push_back(
          {IDText(m.llm_id()), m.display_name(),
           modelItemDescription(m.endpoint_url(), m.model_identifier(), m.description())});
    }
    return msg;
  };
}

tui::KeyBinding selectorQuitBinding() { return tui::KeyBinding{{"q", "esc"}, "q", "quit"}; }

// ---- the selector -------------------------------------------------------------

listSelectorModel::listSelectorModel()
    : rerankerList(NewList("Select Reranker")), llmList(NewList("Select LLM")) {
  // Starts with the dark shades; the wizard calls this again once the terminal has reported its
  // background.
  setDarkBackground(true);
}

tui::Cmd listSelectorModel::Init() {
  // Without an environment there is nothing to call, so both lists stay unloaded and the form
  // keeps saying that they are loading.
  if (env == nullptr) return nullptr;
  return tui::Batch({loadRerankerListCmd(*env), loadLLMListCmd(*env)});
}

void listSelectorModel::setDarkBackground(bool isDark) {
  for (tui::List* l : {&rerankerList, &llmList}) {
    l->titleStyle = titleStyle;
    l->selectedStyle = tui::Style().Foreground(isDark ? 170 : 162);
    l->dimStyle = tui::Style().Foreground(isDark ? 243 : 246);
    l->helpStyle = tui::Style().Foreground(isDark ? 241 : 246);
  }
}

// Leaves a margin around the list and bounds its size: an 80 by 24 window gives 76 by 16, a very
// large one 100 by 20, and a tiny one 5 by 5.
void listSelectorModel::SetSize(int w, int h) {
  width = w;
  height = h;
  for (tui::List* l : {&rerankerList, &llmList}) {
    l->width = std::max(5, std::min(w - 4, 100));
    l->height = std::max(5, std::min(h - 8, 20));
  }
}

// Expects "reranker" or "llm". The other methods compare with "reranker" alone, so different text
// opens the LLM list.
void listSelectorModel::Open(const std::string& w) {
  which = w;
  showing = true;
}

tui::Cmd listSelectorModel::updateActiveList(const tui::Msg& msg) {
  return which == "reranker" ? rerankerList.Update(msg) : llmList.Update(msg);
}

// The load results come before the check of showing, because they normally arrive while the form
// is on screen and the selector is hidden.
tui::Cmd listSelectorModel::Update(const tui::Msg& msg) {
  if (auto* m = tui::As<rerankerListLoadedMsg>(msg)) {
    // The loaded flag stays false and no ready message is sent, so the form won't offer this list.
    // The wizard has already stored the error text by then.
    if (m->err) return nullptr;
    rerankers = m->rerankers;
    rerankerList.SetItems(ToListItems(rerankers));
    rerankerLoaded = true;
    return [] { return tui::Msg(listReadyMsg{"reranker"}); };
  }
  if (auto* m = tui::As<llmListLoadedMsg>(msg)) {
    if (m->err) return nullptr;
    llms = m->llms;
    llmList.SetItems(ToListItems(llms));
    llmLoaded = true;
    return [] { return tui::Msg(listReadyMsg{"llm"}); };
  }
  auto* k = tui::As<tui::KeyMsg>(msg);
  if (!showing) return nullptr;
  if (k != nullptr && !k->key.paste) {
    std::string name = k->key.String();
    // Handled here before the list sees it, so esc closes the selector and returns to the form
    // without ending the wizard.
    if (name == "esc") {
      showing = false;
      return nullptr;
    }
    if (name == "enter") {
      const tui::List& l = which == "reranker" ? rerankerList : llmList;
      int idx = l.SelectedIndex();
      // With nothing selected, enter does nothing and the selector stays open; the check also
      // keeps a negative index out of the lookup below.
      if (idx < 0) return nullptr;
      showing = false;
      if (which == "reranker") {
        // The id is copied into the command, which runs later and so does not depend on the vector
        // staying unchanged.
        std::string id = rerankers[static_cast<size_t>(idx)].id;
        return [id] { return tui::Msg(rerankerPickedMsg{id}); };
      }
      std::string id = llms[static_cast<size_t>(idx)].id;
      return [id] { return tui::Msg(llmPickedMsg{id}); };
    }
  }
  return updateActiveList(msg);
}

std::string listSelectorModel::View() const {
  std::string out =
      titleStyle.Render(which == "reranker" ? "Select Reranker" : "Select LLM", color) + "\n";
  for (int i = 0; i < 40; ++i) out += "\u2550";
  out += "\n\n";
  out += helpStyle.Render("Use \u2191/\u2193 to navigate, Enter to select, Esc to cancel", color) +
         "\n\n";
  out += which == "reranker" ? rerankerList.View(color) : llmList.View(color);
  return out;
}

// ---- the wizard ---------------------------------------------------------------

ChatPostProcessorConfig postProcessorConfigFromArgs(const std::optional<nlohmann::json>& args) {
  // Starts from the defaults and replaces just the settings whose JSON value has a usable type, so
  // a missing or mistyped entry keeps its default.
  ChatPostProcessorConfig cfg = defaultChatPostProcessorConfig;
  if (!args || !args->is_object()) return cfg;
  const nlohmann::json& a = *args;
  auto str = [&](const char* k, std::string& into) {
    // The contains check has to come first: reading a missing key with [] from a constant JSON
    // object is undefined.
    if (a.contains(k) && a[k].is_string()) into = a[k].get<std::string>();
  };
  auto whole = [&](const char* k, int64_t& into) {
    if (a.contains(k) && a[k].is_number()) {
      double d = a[k].get<double>();
      // Fractions are cut toward zero, so 7.9 becomes 7. The bound lies just under the largest
      // 64-bit integer, because converting a real outside that range is undefined.
      if (std::isfinite(d) && std::fabs(d) < 9.2e18) into = static_cast<int64_t>(std::trunc(d));
    }
  };
  str("reranker_id", cfg.RerankerID);
  if (a.contains("relevance_threshold")) {
    const auto& v = a["relevance_threshold"];
    if (v.is_number()) {
      cfg.RelevanceThreshold = v.get<double>();
    } else if (v.is_string()) {
      std::string s = v.get<std::string>();
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // An empty string needs its own check: strtod stops at its start, which is also its end, so
      // it would pass as a threshold of 0. Text with a rest, such as "0.5x", is ignored.
      if (!s.empty() && end == s.c_str() + s.size()) cfg.RelevanceThreshold = d;
    }
  }
  if (a.contains("chronological_resort") && a["chronological_resort"].is_boolean()) {
    cfg.ChronologicalResort = a["chronological_resort"].get<bool>();
  }
  str("llm_id", cfg.LLMID);
  if (a.contains("llm_temp") && a["llm_temp"].is_number())
    cfg.LLMTemperature = a["llm_temp"].get<double>();
  whole("max_results", cfg.MaxResults);
  str("sys_prompt", cfg.SystemPrompt);
  str("prompt", cfg.Prompt);
  whole("gen_token_budget", cfg.GenTokenBudget);
  return cfg;
}

PostProcessorTUIModel::PostProcessorTUIModel(const std::optional<nlohmann::json>& configMap)
    : form(postProcessorConfigFromArgs(configMap)) {}

tui::Cmd PostProcessorTUIModel::Init() {
  // The reply to the background request arrives as a BackgroundColorMsg and corrects the dark
  // colours assumed at the start.
  return tui::Batch({form.Init(), list.Init(), tui::RequestBackgroundColor()});
}

// Messages that concern both halves or end the program are handled first; what remains goes to
// whichever half is on screen.
tui::Cmd PostProcessorTUIModel::Update(const tui::Msg& msg) {
  if (auto* m = tui::As<listReadyMsg>(msg)) {
    (m->Which == "llm" ? form.llmListReady : form.rerankerListReady) = true;
    form.render();
    return nullptr;
  }
  if (auto* m = tui::As<rerankerPickedMsg>(msg)) {
    // Calls the handler directly because writing the id into the field raises no changed message,
    // and the dependent settings would otherwise stay disabled.
    form.onRerankerSelected(m->ID);
    list.showing = false;
    form.render();
    return nullptr;
  }
  if (auto* m = tui::As<llmPickedMsg>(msg)) {
    form.onLLMSelected(m->ID);
    list.showing = false;
    form.render();
    return nullptr;
  }
  if (auto* m = tui::As<rerankerListLoadedMsg>(msg)) {
    if (m->err) {
      // Stored before the message is passed on, since the selector drops a failed load without a
      // trace. The form then shows this text in place of the loading note.
      form.rerankerListError = m->err->message();
      form.render();
    }
    return list.Update(msg);
  }
  if (auto* m = tui::As<llmListLoadedMsg>(msg)) {
    if (m->err) {
      form.llmListError = m->err->message();
      form.render();
    }
    return list.Update(msg);
  }
  if (auto* m = tui::As<openListRequestedMsg>(msg)) {
    list.Open(m->Which);
    // Window sizes that arrive while the form is showing go to the form, so the selector gets the
    // remembered size when it opens.
    list.SetSize(width, height);
    return nullptr;
  }
  if (auto* w = tui::As<tui::WindowSizeMsg>(msg)) {
    width = w->width;
    height = w->height;
    if (list.showing) {
      list.SetSize(width, height);
    } else {
      form.SetSize(width, height);
    }
    return nullptr;
  }
  if (auto* b = tui::As<tui::BackgroundColorMsg>(msg)) {
    form.setDarkBackground(b->dark);
    list.setDarkBackground(b->dark);
    return nullptr;
  }
  if (tui::As<submitFormMsg>(msg)) {
    done = true;
    return tui::Quit();
  }
  if (tui::As<cancelMsg>(msg)) {
    cancelled = true;
    return tui::Quit();
  }
  if (tui::As<tui::SignalMsg>(msg)) {
    // A signal ends the form as Esc does, as an interrupt.
    interrupted = true;
    return tui::Quit();
  }
  if (list.showing) return list.Update(msg);
  return form.Update(msg);
}

std::string PostProcessorTUIModel::View() {
  if (done || cancelled || interrupted) return "";
  if (list.showing) return list.View();
  return form.View();
}

// Connects the wizard to the command's streams and runs it until it quits. How it ended is left in
// the wizard's done, cancelled and interrupted flags.
Status RunPostProcessorTUI(cli::Command& cmd, PostProcessorTUIModel& wizard) {
  const base::StreamFd in = cmd.InFd();
  const base::StreamFd out = cmd.OutFd();
  // Checked before the wizard is touched, so piped input or output gives an error in place of a
  // form nobody can answer.
  if (!in.terminal || !out.terminal) {
    return Fail("the interactive form needs a terminal on standard input and output");
  }
  const tui::ColorMode color = tui::ModeFor(
      base::OutputColorDepth(out, base::ColorPolicy::kTerminal, env::Of(cmd).lookupEnv));
  wizard.form.color = color;
  wizard.list.color = color;
  tui::ProgramOptions opts;
  opts.output = &cmd.Out();
  opts.outputFd = out.fd;
  opts.inputFd = in.fd;
  opts.lookupEnv = env::Of(cmd).lookupEnv;
  // The form asks questions: without cursor control each key still shows.
  opts.everyFrame = true;
  // Must be set before Run, because the selector's Init reads it to start the loads.
  wizard.list.env = &env::Of(cmd);
  tui::Program program(wizard, opts);
  return program.Run();
}

// Works on the form's current fields and does not check whether it was submitted.
Result<std::string> PostProcessorTUIModel::GetConfigJSON() const {
  nlohmann::json cfg = form.buildConfigMap();
  for (const auto& [k, v] : cfg.items()) {
    // The JSON library writes NaN and infinities as null without complaint, so they are refused
    // here. They can get this far because ParseFloat accepts "nan" and "inf". One level is enough
    // to check, since buildConfigMap makes a flat object.
    if (v.is_number_float() && !std::isfinite(v.get<double>())) {
      return Failf("json: unsupported value: {}", std::isnan(v.get<double>()) ? "NaN"
                                                  : v.get<double>() > 0       ? "+Inf"
                                                                              : "-Inf");
    }
  }
  return cfg.dump();
}

}  // namespace velmora::commands::memory
