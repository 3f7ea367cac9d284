/*
 * Exercises the terminal form and wizard that edit a chat post-processor configuration, and the
 * commands that load their option lists. Drive stands in for the program loop: it gives a message
 * to Update, runs the command that comes back and feeds in its message until nothing is pending.
 * Form tests then look at field text through Value and at the JSON built from the fields. Wizard
 * tests send the window size and list results before any keys, since picking from a list needs the
 * list loaded. The list test swaps the service clients in the environment for fakes with scripted
 * replies.
 */
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/llm_service.h"
#include "api/reranker_service.h"
#include "base/error.h"
#include "commands/memory/post_processor_form.h"
#include "commands/memory/post_processor_tui.h"
#include "env/env.h"
#include "net/call.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "tui/keys.h"
#include "tui/program.h"

namespace velmora::commands::memory {
namespace {

// Turns a readable name into a key message. A name in the table gives its key type; any other
// string, such as "a", becomes a rune key that carries the string itself, so a misspelt name is
// typed as text and raises no error.
tui::Msg Key(const std::string& name) {
  tui::Key k;
  static const std::map<std::string, tui::KeyType> named = {
      {"enter", tui::KeyType::kEnter},
      {"tab", tui::KeyType::kTab},
      {"shift+tab", tui::KeyType::kShiftTab},
      {"esc", tui::KeyType::kEsc},
      {"up", tui::KeyType::kUp},
      {"down", tui::KeyType::kDown},
      {"backspace", tui::KeyType::kBackspace},
      {"space", tui::KeyType::kSpace},
  };
  if (auto it = named.find(name); it != named.end()) {
    k.type = it->second;
    // Space carries both its own type and its character; the other named keys leave the runes
    // empty.
    if (name == "space") k.runes = " ";
  } else {
    k.type = tui::KeyType::kRunes;
    k.runes = name;
  }
  return tui::KeyMsg{k};
}

// Delivers the whole text in one key message, so leading and trailing blanks reach the field
// together with the rest.
tui::Msg Paste(const std::string& text) {
  tui::Key k{tui::KeyType::kRunes, text, false, true};
  return tui::KeyMsg{k};
}

// Feeds msg to the model and the messages of the commands it returns, in
// turn; messages for the loop itself (quit) are collected.
template <typename M>
std::vector<tui::Msg> Drive(M& model, tui::Msg msg) {
  std::vector<tui::Msg> loop;
  std::vector<tui::Msg> pending = {std::move(msg)};
  // The queue runs first in, first out, and the loop ends only when no command yields another
  // message. A model whose commands keep rescheduling themselves would never let it return.
  while (!pending.empty()) {
    tui::Msg m = std::move(pending.front());
    pending.erase(pending.begin());
    // Quit is kept away from Update and handed to the caller, which can then count how often the
    // model asked to leave.
    if (tui::As<tui::QuitMsg>(m)) {
      loop.push_back(m);
      continue;
    }
    // A batch is unpacked here and never reaches the model. Its commands run at once in their
    // order, and their messages queue behind those already waiting.
    if (auto* b = tui::As<tui::BatchMsg>(m)) {
      for (auto& c : b->cmds) pending.push_back(c());
      continue;
    }
    // Update may return an empty command, which must not be called.
    tui::Cmd next = model.Update(m);
    if (next) pending.push_back(next());
  }
  return loop;
}

// The lookup result is dereferenced unchecked, so key must name an existing field of the form.
std::string Value(formModel& f, const std::string& key) { return f.get(key)->StringValue(); }

class PostProcessorForm : public ::testing::Test {};

TEST_F(PostProcessorForm, DefaultSeedShowsDefaultsDisabledUntilAModelIsChosen) {
  formModel f(defaultChatPostProcessorConfig);
  EXPECT_EQ(Value(f, "reranker_id"), "");
  EXPECT_EQ(Value(f, "max_results"), "10");
  EXPECT_EQ(Value(f, "relevance_threshold"), "");
  EXPECT_EQ(Value(f, "chronological_resort"), "false");
  EXPECT_EQ(Value(f, "llm_temp"), "0.30");
  EXPECT_EQ(Value(f, "gen_token_budget"), "512");
  EXPECT_EQ(Value(f, "sys_prompt"), "");
  // These fields depend on a reranker or an LLM. They may hold text, such as "10" or "0.30", while
  // they are disabled.
  for (const char* k : {"max_results", "relevance_threshold", "llm_temp", "gen_token_budget",
                        "sys_prompt", "prompt"}) {
    EXPECT_TRUE(f.get(k)->Disabled) << k;
  }
  EXPECT_EQ(f.focusIndex, 0);
  // Text in a disabled field is shown but not written: max_results holds "10", yet the toggle is
  // the only key here.
  EXPECT_EQ(f.buildConfigMap().dump(), R"({"chronological_resort":false})");

  // Until a size is set the view is just a placeholder, so SetSize has to come before any check of
  // the form's text.
  EXPECT_EQ(f.View(), "\n  Initializing...");
  f.SetSize(120, 200);
  std::string v = f.View();
  EXPECT_TRUE(
      v.starts_with("ChatPostProcessor Configuration  Navigate: Tab/Shift+Tab, Enter to "
                    "save, Esc to cancel (Loading options...)\n"))
      << v;
  EXPECT_NE(v.find("  Max results requires a reranker to be selected first"), std::string::npos);
  EXPECT_NE(v.find("  User prompt requires an LLM to be selected first"), std::string::npos);
  EXPECT_NE(v.find("[ Save & Continue ]"), std::string::npos);
  EXPECT_NE(v.find("[ ] Resort results by creation time"), std::string::npos);
  EXPECT_NE(v.find("  Select reranker to use (optional) (Loading options...)"), std::string::npos);
  EXPECT_NE(v.find("Scroll: "), std::string::npos);
}

TEST_F(PostProcessorForm, PickingAnLLMFillsItsDefaults) {
  formModel f(defaultChatPostProcessorConfig);
  // Calls the selection handler directly, so no list has to be loaded first.
  f.onLLMSelected("llm-1");
  EXPECT_EQ(Value(f, "sys_prompt"), defaultSystemPrompt);
  EXPECT_EQ(Value(f, "prompt"), defaultPrompt);
  auto cfg = f.buildConfigMap();
  EXPECT_EQ(cfg["llm_id"], "llm-1");
  // The field texts "0.30" and "512" come out as JSON numbers, the second as an integer and not as
  // 512.0.
  EXPECT_EQ(cfg["llm_temp"], 0.3);
  EXPECT_EQ(cfg["gen_token_budget"], 512);
  EXPECT_TRUE(cfg["gen_token_budget"].is_number_integer());
  EXPECT_EQ(cfg["sys_prompt"], defaultSystemPrompt);
  EXPECT_EQ(cfg["prompt"], defaultPrompt);
  // Each model enables only its own fields; no reranker is chosen, so its settings stay out.
  EXPECT_FALSE(cfg.contains("max_results"));

  // Seeds that hold zeros get the defaults when a model is set.
  ChatPostProcessorConfig seed;
  seed.LLMID = "m";
  seed.LLMTemperature = 0;
  seed.RerankerID = "r";
  seed.MaxResults = 0;
  formModel g(seed);
  EXPECT_EQ(Value(g, "llm_temp"), "0.30");
  // A zero in the seed turns into 5, unlike the 10 that the default seed shows.
  EXPECT_EQ(Value(g, "max_results"), "5");
  // Cleared and chosen again, max results starts from 5.
  g.onRerankerCleared();
  EXPECT_EQ(Value(g, "max_results"), "");
  g.onRerankerSelected("r2");
  EXPECT_EQ(Value(g, "max_results"), "5");
}

TEST_F(PostProcessorForm, TypingInAControllerEnablesAndClearingDisables) {
  formModel f(defaultChatPostProcessorConfig);
  f.SetSize(100, 60);
  // Focus starts on position 0, the reranker ID, so the key lands there; the first character
  // already counts as a chosen reranker.
  Drive(f, Key("a"));
  EXPECT_EQ(Value(f, "reranker_id"), "a");
  EXPECT_FALSE(f.get("max_results")->Disabled);
  EXPECT_FALSE(f.get("relevance_threshold")->Disabled);
  // Typing enables the field and keeps the text it had.
  EXPECT_EQ(Value(f, "max_results"), "10");
  // Removing the only character empties the controller, which disables the fields that depend on
  // it and clears their text too.
  Drive(f, Key("backspace"));
  EXPECT_TRUE(f.get("max_results")->Disabled);
  EXPECT_EQ(Value(f, "max_results"), "");
  // A pasted ID keeps its spaces in the configuration; the controller trims.
  Drive(f, Paste(" id with space "));
  // Only the outer blanks go; those between the words stay.
  EXPECT_EQ(f.buildConfigMap()["reranker_id"], "id with space");
}

TEST_F(PostProcessorForm, NavigationWrapsAndSkipsDisabledFields) {
  formModel f(defaultChatPostProcessorConfig);
  Drive(f, Key("shift+tab"));
  // Positions run from 0 to 9, so moving back from the first one wraps to the last.
  EXPECT_EQ(f.focusIndex, 9);  // the button
  Drive(f, Key("tab"));
  EXPECT_EQ(f.focusIndex, 0);
  Drive(f, Key("tab"));
  EXPECT_EQ(f.focusIndex, 3);  // Max Results and the threshold are disabled
  Drive(f, Key("down"));
  EXPECT_EQ(f.focusIndex, 4);
  // Enter on LLM ID before its list loaded: the next enabled position.
  Drive(f, Key("enter"));
  // Without an LLM, positions 5 to 8 are disabled, so Enter on 4 lands on the button.
  EXPECT_EQ(f.focusIndex, 9);
  f.onLLMSelected("x");
  // Choosing an LLM enables position 5, but focus is still on the button and has to be put back on
  // 4.
  f.setFocus(4);
  Drive(f, Key("enter"));
  EXPECT_EQ(f.focusIndex, 5);  // LLM Temperature
  // Enter and space on the toggle.
  f.setFocus(3);
  // Space flips the toggle and stays on it, while Enter flips it and also moves on.
  Drive(f, Key("space"));
  EXPECT_EQ(Value(f, "chronological_resort"), "true");
  EXPECT_EQ(f.focusIndex, 3);
  Drive(f, Key("enter"));
  EXPECT_EQ(Value(f, "chronological_resort"), "false");
  EXPECT_EQ(f.focusIndex, 4);
}

TEST_F(PostProcessorForm, ValuesThatDoNotReadAreLeftOut) {
  ChatPostProcessorConfig seed;
  // A reranker is needed here: without one both fields would be disabled and left out whatever
  // their text, and the cases would prove nothing.
  seed.RerankerID = "r";
  formModel f(seed);
  struct Case {
    std::string key, text;
    nlohmann::json want;  // null: left out
  } cases[] = {
      {"max_results", "abc", nullptr},         {"max_results", "7", 7},
      {"max_results", " 5", nullptr},          {"max_results", "-3", -3},
      {"relevance_threshold", "abc", nullptr}, {"relevance_threshold", "0.5", 0.5},
      {"relevance_threshold", "1e-2", 0.01},
  };
  // The cases share one form, each overwriting the field before it. Numbers are read strictly, so
  // " 5" with its leading blank is dropped, but no range is applied: "-3" goes through as -3.
  for (const auto& c : cases) {
    f.setValue(c.key, c.text);
    auto cfg = f.buildConfigMap();
    if (c.want.is_null()) {
      EXPECT_FALSE(cfg.contains(c.key)) << c.key << "=" << c.text;
    } else {
      EXPECT_EQ(cfg[c.key], c.want) << c.key << "=" << c.text;
    }
  }
}

TEST_F(PostProcessorForm, WizardOpensListsPicksAndCancels) {
  PostProcessorTUIModel w(std::nullopt);
  Drive(w, tui::WindowSizeMsg{100, 60});
  Drive(w,
        rerankerListLoadedMsg{{{"11111111-1111-1111-1111-111111111111", "Cohere Rerank",
                                modelItemDescription("https://api.cohere.test", "rerank-3", "")}},
                              std::nullopt});
  EXPECT_TRUE(w.form.rerankerListReady);
  EXPECT_NE(w.View().find("(Enter on list fields to select)"), std::string::npos);
  // A list that arrives with an error does not count as ready, which decides what Enter does on
  // its field.
  Drive(w, llmListLoadedMsg{{}, Error("API key is required")});
  EXPECT_FALSE(w.form.llmListReady);

  Drive(w, Key("enter"));  // on Reranker ID
  ASSERT_TRUE(w.list.showing);
  std::string v = w.View();
  EXPECT_TRUE(v.starts_with("Select Reranker\n")) << v;
  EXPECT_NE(v.find("Cohere Rerank"), std::string::npos);
  EXPECT_NE(v.find("https://api.cohere.test \u2022 rerank-3"), std::string::npos);
  // Esc inside the list only closes the list; on the form itself it cancels the wizard, as the end
  // of this test shows.
  Drive(w, Key("esc"));  // back to the form, nothing picked
  EXPECT_FALSE(w.list.showing);
  EXPECT_EQ(Value(w.form, "reranker_id"), "");

  // The first Enter opens the list and the second takes the highlighted entry, here the only one.
  // Focus then stays on the field.
  Drive(w, Key("enter"));
  Drive(w, Key("enter"));
  EXPECT_FALSE(w.list.showing);
  EXPECT_EQ(Value(w.form, "reranker_id"), "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(w.form.focusIndex, 0);
  // Picking a reranker enables max_results, so its 10 now appears. The empty threshold is left
  // out, and the keys are in sorted order.
  EXPECT_EQ(
      *w.GetConfigJSON(),
      R"({"chronological_resort":false,"max_results":10,"reranker_id":"11111111-1111-1111-1111-111111111111"})");

  // The LLM list could not load: its field says so and Enter moves on.
  w.form.setFocus(4);
  EXPECT_NE(w.form.renderFormContent().find("Options could not be loaded: API key is required"),
            std::string::npos);

  Drive(w, Key("shift+tab"));
  auto loop = Drive(w, Key("esc"));
  EXPECT_TRUE(w.WasCancelled());
  // Cancelling asks the loop to quit exactly once.
  EXPECT_EQ(loop.size(), 1u);
  EXPECT_EQ(w.View(), "");
}

TEST_F(PostProcessorForm, WizardSubmitsAndSeedsFromArguments) {
  PostProcessorTUIModel w(nlohmann::json::parse(
      R"({"llm_id": "m1", "llm_temp": 1, "relevance_threshold": "0.25", "reranker_id": "r",
          "max_results": 7.9, "unknown": true, "chronological_resort": "yes"})"));
  // Seeds are converted to field text: the integer 1 gains two decimals, a number given as a
  // string is accepted, and 7.9 loses its fraction to become 7.
  EXPECT_EQ(Value(w.form, "llm_temp"), "1.00");
  EXPECT_EQ(Value(w.form, "relevance_threshold"), "0.25");
  EXPECT_EQ(Value(w.form, "max_results"), "7");
  EXPECT_EQ(Value(w.form, "chronological_resort"), "false");  // not a bool: ignored
  w.form.setFocus(9);
  auto loop = Drive(w, Key("enter"));
  EXPECT_TRUE(w.done);
  EXPECT_FALSE(w.WasCancelled());
  auto cfg = nlohmann::json::parse(*w.GetConfigJSON());
  EXPECT_EQ(cfg["llm_temp"], 1.0);
  EXPECT_EQ(cfg["relevance_threshold"], 0.25);

  // Unlike "abc", "NaN" does read as a number, so it is not left out and the failure comes only
  // when the JSON is written.
  w.form.setValue("llm_temp", "NaN");
  auto bad = w.GetConfigJSON();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: unsupported value: NaN");
}

// The form's lists answered by fakes: each answers with its next reply.
template <typename Reply>
using Replies = std::vector<std::function<Result<std::unique_ptr<Reply>>()>>;

template <typename Reply>
Result<std::unique_ptr<Reply>> NextReply(Replies<Reply>& replies, int& calls) {
  // The count goes up even when no reply is left, so a test that compares it also notices surplus
  // calls.
  const size_t at = static_cast<size_t>(calls++);
  if (at >= replies.size()) return Fail("no reply left");
  return replies[at]();
}

// Holds references to the script and the counter, so a newly created client carries on where the
// previous one stopped. Both must outlive it.
class FakeRerankers : public api::RerankerServiceClient {
 public:
  FakeRerankers(Replies<v1::ListRerankersResponse>& r, int& calls) : r_(r), calls_(calls) {}
  Result<std::unique_ptr<v1::ListRerankersResponse>> ListRerankers(
      const net::Context&, const v1::ListRerankersRequest&) override {
    return NextReply(r_, calls_);
  }

 private:
  Replies<v1::ListRerankersResponse>& r_;
  int& calls_;
};

// Shares its replies and count with the test by reference, in the same way as the reranker fake.
class FakeLLMs : public api::LLMServiceClient {
 public:
  FakeLLMs(Replies<v1::ListLLMsResponse>& r, int& calls) : r_(r), calls_(calls) {}
  Result<std::unique_ptr<v1::ListLLMsResponse>> ListLLMs(const net::Context&,
                                                         const v1::ListLLMsRequest&) override {
    return NextReply(r_, calls_);
  }

 private:
  Replies<v1::ListLLMsResponse>& r_;
  int& calls_;
};

// Returns a function that builds the error anew on each call, because a result holding a
// unique_ptr cannot be copied out of the script.
template <typename Reply>
std::function<Result<std::unique_ptr<Reply>>()> RateLimited() {
  return [] {
    return Result<std::unique_ptr<Reply>>(
        std::unexpected(net::NewCallError(net::CodeResourceExhausted, "slow down")));
  };
}

// A rate-limited list is tried once more, as the list commands do, and the
// form gets its options; a second rate limit is the list's error.
TEST(PostProcessorLists, RetryARateLimitedListOnce) {
  // The value is how many rate-limited replies precede the good one. With 1, the second call
  // succeeds; with 2, the second call fails as well and the good reply is never asked for.
  for (const int limited : {1, 2}) {
    SCOPED_TRACE(limited);
    env::Env env;
    env.settings.apiKey = "test-key";
    int reranker_calls = 0, llm_calls = 0;
    Replies<v1::ListRerankersResponse> rerankers(limited, RateLimited<v1::ListRerankersResponse>());
    rerankers.push_back([] {
      auto r = std::make_unique<v1::ListRerankersResponse>();
      r->add_rerankers()->set_display_name("rr");
      return r;
    });
    Replies<v1::ListLLMsResponse> llms(limited, RateLimited<v1::ListLLMsResponse>());
    llms.push_back([] {
      auto r = std::make_unique<v1::ListLLMsResponse>();
      r->add_llms()->set_display_name("ll");
      return r;
    });
    env.SetClient<api::RerankerServiceClient>(
        [&] { return std::make_unique<FakeRerankers>(rerankers, reranker_calls); });
    env.SetClient<api::LLMServiceClient>(
        [&] { return std::make_unique<FakeLLMs>(llms, llm_calls); });

    // The message is kept in a variable because the pointer taken from it below refers to its
    // contents.
    const tui::Msg reranker_msg = loadRerankerListCmd(env)();
    const tui::Msg llm_msg = loadLLMListCmd(env)();
    const auto* r = tui::As<rerankerListLoadedMsg>(reranker_msg);
    ASSERT_NE(r, nullptr);
    const auto* l = tui::As<llmListLoadedMsg>(llm_msg);
    ASSERT_NE(l, nullptr);
    // Two calls in both rounds: one retry happens, and never a second.
    EXPECT_EQ(reranker_calls, 2);
    EXPECT_EQ(llm_calls, 2);
    if (limited == 1) {
      EXPECT_FALSE(r->err) << r->err->message();
      ASSERT_EQ(r->rerankers.size(), 1u);
      EXPECT_EQ(r->rerankers[0].name, "rr");
      EXPECT_FALSE(l->err) << l->err->message();
      ASSERT_EQ(l->llms.size(), 1u);
      EXPECT_EQ(l->llms[0].name, "ll");
    } else {
      ASSERT_TRUE(r->err);
      EXPECT_NE(r->err->message().find("slow down"), std::string::npos) << r->err->message();
      ASSERT_TRUE(l->err);
      EXPECT_NE(l->err->message().find("slow down"), std::string::npos) << l->err->message();
    }
  }
}

}  // namespace
}  // namespace velmora::commands::memory
