// The provisioning engine and the undo over an in-memory server: write-ahead
// saves, reuse rules, recovery of a run stopped at any save, the rejected key,
// and removal of exactly what a run created.
#include "quickstart/engine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "quickstart/fake_client.h"
#include "quickstart/receipts.h"
#include "quickstart/recipes.h"

namespace velmora::quickstart {
namespace {

using testing::FakeClient;

// The default key that execute passes to the engine. Tests search the saved receipts and a step's
// error text for this exact string, so any message that is meant to echo it must be built from
// this constant.
constexpr const char* kKey = "sk-proj-Sup3rSecretProviderKey0123456789";

// The receipts an engine would have written, and a save that fails from a
// chosen one on (as when the process dies there); each save may take a while,
// as a synced write does.
struct Receipts {
  std::vector<std::string> saved;
  // Number of saves that succeed before the failures start; a negative value turns failing off.
  // With 2, the saves counted 0 and 1 are stored and the third and all later ones fail.
  int failFrom = -1;
  // Advanced only while failFrom is set, because the test in Save short-circuits before the
  // increment. Failed saves count too.
  int attempts = 0;
  std::chrono::milliseconds delay{0};
  // Guards saved and attempts, since the engine may save from another thread while a test hook
  // reads. It is mutable so that the const last() can lock it.
  mutable std::mutex mu;
  Status Save(const Run& run) {
    std::string text = EncodeRun(run);
    // The sleep comes before the lock, so last() is not held up by a slow save and still returns
    // the previous receipt while the new one is on its way.
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu);
    if (failFrom >= 0 && attempts++ >= failFrom) return Fail("disk full");
    saved.push_back(std::move(text));
    return Ok();
  }
  // Decodes the newest stored receipt, which is all that a restarted process would have. It takes
  // mu, which is not recursive, so code already holding mu must read saved directly. With nothing
  // saved it records a test failure and returns an empty Run, so a hook can carry on.
  Run last() const {
    std::lock_guard lock(mu);
    if (saved.empty()) {
      ADD_FAILURE() << "nothing saved yet";
      return Run{};
    }
    auto r = decodeRun(saved.back());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : Run{};
  }
};

// A failed NewRun is reported as a test failure and yields an empty Run, so the caller goes on
// without dereferencing an error.
Run newRun(const std::string& provider = "OPEN_ROUTER", bool withSpace = true) {
  auto run = NewRun("http://127.0.0.1:9090", Plan{provider, "My first space", withSpace});
  EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().message());
  return run ? *run : Run{};
}

Status execute(FakeClient& c, Receipts& r, Run& run, std::string_view key = kKey) {
  Engine e{.client = &c, .Save = [&](const Run& x) { return r.Save(x); }};
  return e.Execute(net::Context(), run, key);
}

// Takes no key: an undo works from the IDs and flags recorded in the run, so it can be tested
// against servers whose resources were added without one.
Status undo(FakeClient& c, Receipts& r, Run& run) {
  Engine e{.client = &c, .Save = [&](const Run& x) { return r.Save(x); }};
  return e.Undo(net::Context(), run);
}

// Follows the order of run.Steps, which the tests also index directly: embedder 0, LLM 1, reranker
// 2, space 3.
std::vector<std::string> statuses(const Run& run) {
  std::vector<std::string> out;
  for (const Step& s : run.Steps) out.push_back(s.Status);
  return out;
}

// Copies the spec into the Spec base of the Resource, so every field that matching looks at equals
// the given spec. Only the ID is set besides; a test that needs a different label or model edits
// the spec or the result.
Resource resourceOf(const Spec& spec, const std::string& id) {
  Resource r;
  static_cast<Spec&>(r) = spec;
  r.ID = id;
  return r;
}

TEST(EngineTest, FirstPassCreatesTestsAndSavesBeforeEveryCall) {
  FakeClient c;
  Receipts r;
  quickstart::Run run = newRun();
  ASSERT_TRUE(execute(c, r, run));
  EXPECT_EQ(run.Phase, "finished");
  EXPECT_EQ(statuses(run),
            (std::vector<std::string>{"succeeded", "succeeded", "succeeded", "succeeded"}));
  for (const Step& s : run.Steps) {
    EXPECT_TRUE(s.CreatedByRun) << s.Kind;
    // The ID is chosen before the create is sent and the server keeps it. Recovery after a lost
    // reply depends on this, because the recorded ID is then the only link to the resource.
    EXPECT_EQ(s.ResourceID, s.RequestedID) << s.Kind;
    EXPECT_EQ(c.Of(s.Kind).size(), 1u) << s.Kind;
    // The space step is left out because it has no provider key to verify.
    if (s.Kind != "space") {
      EXPECT_TRUE(s.KeyVerified) << s.Kind;
    }
  }
  // The space can only be bound once the embedder's ID is known, so the pass fills it into the
  // step's spec as well as into the request.
  EXPECT_EQ(run.Steps[3].Spec.EmbedderID, run.Steps[0].ResourceID);
  EXPECT_EQ(c.Of("space")[0].EmbedderIDs, std::vector<std::string>{run.Steps[0].ResourceID});
  // Each create was preceded by a saved receipt naming its ID.
  for (const Step& s : run.Steps) {
    bool recorded = false;
    for (const auto& text : r.saved) {
      // Both strings must occur in the same receipt: an ID that first shows up in a later status
      // would not prove that it was on disk before the create.
      if (text.find(s.RequestedID) != std::string::npos &&
          text.find("\"creating\"") != std::string::npos) {
        recorded = true;
      }
    }
    EXPECT_TRUE(recorded) << s.Kind;
  }
  for (const auto& text : r.saved) EXPECT_EQ(text.find(kKey), std::string::npos);
  // The last state reaches the disk before Execute returns, so the stored run equals the one in
  // memory.
  EXPECT_EQ(r.last(), run);
}

// A process that dies at any save leaves the receipt of the save before it; a
// retry from that receipt ends complete with one resource per kind. With slow
// saves the engine is a call ahead of the disk when the save fails.
TEST(EngineTest, RunStoppedAtAnySaveIsResumedWithoutDuplicates) {
  // Counts the saves of one undisturbed pass, so the loops below can stop at each of them without
  // a hard-coded number.
  int total = 0;
  {
    FakeClient c;
    Receipts r;
    quickstart::Run run = newRun();
    ASSERT_TRUE(execute(c, r, run));
    total = static_cast<int>(r.saved.size());
  }
  ASSERT_GT(total, 8);
  for (int slow : {0, 3})
    for (int stop = 1; stop < total; ++stop) {
      SCOPED_TRACE(::testing::Message() << "save " << slow << " ms");
      FakeClient c;
      Receipts r;
      // The first stop saves succeed and the next one fails. The loop starts at 1 because with 0
      // there would be no receipt to resume from, and it ends at total - 1, where only the final
      // save fails.
      r.failFrom = stop;
      r.delay = std::chrono::milliseconds(slow);
      Receipts again;
      // Nothing is created before the receipt names it.
      Receipts* saving = &r;
      // Reads through the saving pointer rather than r, so that creates made by the retry are
      // checked against the retry's own receipts once the pointer is moved.
      c.beforeCreate = [&](std::string_view, const std::string& id) {
        EXPECT_NE(EncodeRun(saving->last()).find(id), std::string::npos);
      };
      quickstart::Run run = newRun();
      auto first = execute(c, r, run);
      ASSERT_FALSE(first.has_value()) << stop;
      EXPECT_TRUE(first.error().message().starts_with("save quick-start progress: disk full"))
          << first.error().message();
      // A failed last save leaves the finished run in memory only: the
      // receipt holds the state before it, which the retry below resumes.
      EXPECT_EQ(run.Phase, stop == total - 1 ? "finished" : "interrupted") << stop;

      // Resumes from the stored receipt and not from run, whose in-memory state a dead process
      // would have lost. The server c is kept, so resources made before the stop are still there
      // to be found.
      quickstart::Run resumed = r.last();
      saving = &again;
      again.delay = r.delay;
      auto second = execute(c, again, resumed);
      ASSERT_TRUE(second.has_value()) << "stop " << stop << ": " << second.error().message();
      for (const Step& s : resumed.Steps) {
        // A count of 2 would mean that the retry created a resource again instead of finding the
        // one under its recorded ID.
        EXPECT_EQ(c.Of(s.Kind).size(), 1u) << "stop " << stop << " " << s.Kind;
        EXPECT_EQ(s.ResourceID, c.Of(s.Kind)[0].ID) << "stop " << stop << " " << s.Kind;
        // Still true for a resource that the retry merely found, because the undo relies on this
        // flag to know what it may remove.
        EXPECT_TRUE(s.CreatedByRun) << "stop " << stop << " " << s.Kind;
      }
    }
}

// Saves that take a while run behind the engine, yet a create or a delete
// leaves only once the receipt holds what it relies on (the ID to create, the
// resource found to delete), every state is saved
// and then reported in the order it was made, and the call returns with the
// newest state on disk.
TEST(EngineTest, SlowSavesStayInOrderAndAheadOfEveryCreateAndDelete) {
  FakeClient c;
  Receipts r;
  r.delay = std::chrono::milliseconds(5);
  std::vector<std::string> reported;
  int creates = 0, deletes = 0;
  // Runs at the moment of the create and looks at the stored receipt, not at run, so it would
  // catch a create sent while its save was still waiting.
  c.beforeCreate = [&](std::string_view kind, const std::string& id) {
    ++creates;
    for (const Step& s : r.last().Steps) {
      if (s.Kind != kind) continue;
      EXPECT_EQ(s.Status, "creating") << kind;
      EXPECT_EQ(s.RequestedID, id) << kind;
    }
  };
  c.beforeDelete = [&](std::string_view kind, const std::string& id) {
    ++deletes;
    for (const Step& s : r.last().Steps) {
      if (s.Kind != kind) continue;
      // Also covers the LLM, whose ResourceID is empty until the undo looks it up: the found ID
      // has to be saved before the delete goes out.
      EXPECT_EQ(s.ResourceID, id) << kind;
      EXPECT_TRUE(s.CreatedByRun) << kind;
    }
  };
  Engine e{.client = &c,
           .Save = [&](const quickstart::Run& x) { return r.Save(x); },
           .OnChange = [&](const quickstart::Run& x) -> Status {
             // Reported after it was saved, none skipped.
             std::lock_guard lock(r.mu);
             // The state being reported has just been stored and is not yet in reported, hence the
             // one extra. A larger gap would mean that a later save had overtaken this report. The
             // lock is already held here, so r.saved is read directly instead of through last().
             EXPECT_EQ(r.saved.size(), reported.size() + 1);
             if (!r.saved.empty()) {
               EXPECT_EQ(r.saved.back(), EncodeRun(x));
             }
             reported.push_back(EncodeRun(x));
             return Ok();
           }};
  // The LLM's reply is lost: only the undo's lookup records its resource.
  c.LoseCreateReply("llm");
  quickstart::Run run = newRun();
  auto passed = e.Execute(net::Context(), run, kKey);
  ASSERT_FALSE(passed.has_value());
  EXPECT_TRUE(passed.error().Is(ErrIncomplete));
  EXPECT_EQ(run.Steps[1].ResourceID, "");
  // The LLM's create counts as well: it reached the server and only its reply was lost.
  EXPECT_EQ(creates, 4);
  EXPECT_EQ(r.last(), run);
  ASSERT_TRUE(e.Undo(net::Context(), run));
  // Four deletes show that the undo also removed the LLM, which it could find only by its
  // RequestedID.
  EXPECT_EQ(deletes, 4);
  EXPECT_EQ(r.last(), run);
  EXPECT_EQ(r.last().Phase, "rolled_back");
  EXPECT_EQ(reported, r.saved);
  // Never an older state after a newer one.
  for (size_t i = 1; i < r.saved.size(); ++i) {
    auto before = decodeRun(r.saved[i - 1]), after = decodeRun(r.saved[i]);
    ASSERT_TRUE(before && after);
    // Equal times are allowed, because two states can be made within one tick of the clock.
    EXPECT_LE(before->UpdatedAt, after->UpdatedAt) << i;
  }
}

TEST(EngineTest, LostCreateReplyIsReconciledByItsRecordedID) {
  FakeClient c;
  c.LoseCreateReply("llm");
  Receipts r;
  quickstart::Run run = newRun();
  auto first = execute(c, r, run);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().Is(ErrIncomplete));
  const Step& llm = run.Steps[1];
  // Not "failed": without a reply the pass cannot tell whether the resource exists. The
  // RequestedID stays in the step so that the next pass can look it up.
  EXPECT_EQ(llm.Status, "unknown");
  EXPECT_EQ(llm.FailureKind, "unknown");
  EXPECT_FALSE(llm.RequestedID.empty());

  auto second = execute(c, r, run);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(c.Of("llm").size(), 1u);
  EXPECT_EQ(run.Steps[1].Status, "reused");
  // "run" marks a resource that this run made itself, as opposed to "quickStart" and "existing"
  // for adopted ones. CreatedByRun therefore stays true and the undo will still remove it.
  EXPECT_EQ(run.Steps[1].ReusedFrom, "run");
  EXPECT_TRUE(run.Steps[1].CreatedByRun);
  // Resources made on the first pass are found again and shown as reused.
  EXPECT_EQ(run.Steps[0].Status, "reused");
}

TEST(EngineTest, RejectedKeyRemovesTheEmbedderAndStops) {
  FakeClient c;
  // The provider's message repeats the key, so the checks below also show that it is redacted
  // before it gets into the step or a receipt.
  c.SetProbe("embedder", Probe{.Status = "auth_error",
                               .LatencyMS = 40,
                               .Message = std::string("Incorrect API key provided: ") + kKey});
  Receipts r;
  quickstart::Run run = newRun();
  auto st = execute(c, r, run);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrIncomplete));
  EXPECT_EQ(run.Phase, "key_rejected");
  const Step& e = run.Steps[0];
  // The status tells what became of the resource, while FailureKind and Error keep the reason. The
  // embedder was created in order to test the key and deleted again once the key was refused.
  EXPECT_EQ(e.Status, "removed");
  EXPECT_EQ(e.FailureKind, "auth_error");
  EXPECT_EQ(e.Error,
            "The provider rejected the API key. Check the key and retry. Incorrect API key "
            "provided: [REDACTED]");
  EXPECT_EQ(e.LatencyMS, 40);
  EXPECT_TRUE(c.Of("embedder").empty());
  EXPECT_EQ(statuses(run), (std::vector<std::string>{"removed", "blocked", "blocked", "blocked"}));
  for (const auto& text : r.saved) EXPECT_EQ(text.find(kKey), std::string::npos);
}

TEST(EngineTest, OutcomesThatStopOrContinueThePass) {
  struct Case {
    const char* what;
    std::function<void(FakeClient&)> setup;
    // Expected statuses in step order. An embedder that was never made blocks all later steps,
    // whereas a failed LLM, reranker or space does not block the others.
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"embedder not permitted",
       [](FakeClient& c) { c.SetPermission("embedder", false); },
       {"failed", "blocked", "blocked", "blocked"}},
      {"permission check failed",
       [](FakeClient& c) {
         c.Fail("permissions", MakeAPIError(kCodeUnauthenticated, Error("who")));
       },
       {"failed", "blocked", "blocked", "blocked"}},
      {"embedder refused",
       [](FakeClient& c) { c.Fail("create embedder", MakeAPIError(kCodeRejected, Error("bad"))); },
       {"failed", "blocked", "blocked", "blocked"}},
      {"embedder quota",
       [](FakeClient& c) {
         // Unlike a rejected key, a quota error leaves the embedder in place, so the space can
         // still be bound to it and the pass goes on.
         c.SetProbe("embedder", Probe{.Status = "quota_error", .Message = "q"});
       },
       {"failed", "succeeded", "succeeded", "succeeded"}},
      {"reranker ping denied",
       [](FakeClient& c) {
         c.Fail("ping reranker", MakeAPIError(kCodePermissionDenied, Error("no")));
       },
       {"succeeded", "succeeded", "failed", "succeeded"}},
      {"space not permitted",
       [](FakeClient& c) { c.SetPermission("space", false); },
       {"succeeded", "succeeded", "succeeded", "failed"}},
  };
  for (const auto& tc : cases) {
    FakeClient c;
    tc.setup(c);
    Receipts r;
    quickstart::Run run = newRun();
    auto st = execute(c, r, run);
    ASSERT_FALSE(st.has_value()) << tc.what;
    EXPECT_TRUE(st.error().Is(ErrIncomplete)) << tc.what << ": " << st.error().message();
    // "finished" means that the pass ran to its end, not that every step succeeded; the
    // ErrIncomplete result carries that difference.
    EXPECT_EQ(run.Phase, "finished") << tc.what;
    EXPECT_EQ(statuses(run), tc.want) << tc.what;
  }
  FakeClient c;
  c.Fail("permissions", MakeAPIError(kCodeUnauthenticated, Error("who are you")));
  Receipts r;
  quickstart::Run run = newRun();
  (void)execute(c, r, run);
  EXPECT_EQ(run.Steps[0].FailureKind, "unauthenticated");
  EXPECT_EQ(run.Steps[0].Error, "who are you");
  FakeClient d;
  d.Fail("ping reranker", MakeAPIError(kCodePermissionDenied, Error("no")));
  quickstart::Run other = newRun();
  (void)execute(d, r, other);
  // A denied ping has its own failure kind, although the create before it went through.
  EXPECT_EQ(other.Steps[2].FailureKind, "ping_denied");
}

TEST(EngineTest, ProvidersWithoutModelsAndRunsWithoutSpaceComplete) {
  FakeClient c;
  Receipts r;
  quickstart::Run gemini = newRun("GEMINI");
  ASSERT_TRUE(execute(c, r, gemini));
  // A step the provider has no model for is "unavailable", which does not count as a failure:
  // Execute still returns success.
  EXPECT_EQ(statuses(gemini),
            (std::vector<std::string>{"succeeded", "unavailable", "unavailable", "succeeded"}));
  quickstart::Run noSpace = newRun("OPEN_ROUTER", false);
  ASSERT_TRUE(execute(c, r, noSpace));
  EXPECT_EQ(noSpace.Steps[3].Status, "skipped");
  // The embedder's ID is filled in even though the space is skipped.
  EXPECT_EQ(noSpace.Steps[3].Spec.EmbedderID, noSpace.Steps[0].ResourceID);
}

TEST(EngineTest, RefusesBadInputWithoutSaving) {
  FakeClient c;
  Receipts r;
  quickstart::Run run = newRun();
  auto blank = execute(c, r, run, " \t ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "a model provider API key is required");
  Engine none{.client = nullptr, .Save = [&](const quickstart::Run& x) { return r.Save(x); }};
  auto noClient = none.Execute(net::Context(), run, kKey);
  ASSERT_FALSE(noClient.has_value());
  EXPECT_EQ(noClient.error().message(), "quick start requires an API client and a receipt store");
  // An undone run is final. The key and client are valid here, so the phase alone causes the
  // refusal.
  run.Phase = "rolled_back";
  auto undone = execute(c, r, run);
  ASSERT_FALSE(undone.has_value());
  EXPECT_EQ(undone.error().message(), "this run was undone; start a new quick start");
  // Covers all three refusals above at once: none of them may save a receipt or reach the server.
  EXPECT_TRUE(r.saved.empty());
  EXPECT_TRUE(c.Calls().empty());
  // "Bearer" and blanks alone is a key after normalising.
  quickstart::Run bearer = newRun();
  EXPECT_TRUE(execute(c, r, bearer, "Bearer   "));
}

TEST(EngineTest, LLMAndRerankerAreProvisionedAtTheSameTime) {
  FakeClient c;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool together = false;
  c.beforePing = [&](std::string_view kind) {
    if (kind != "llm" && kind != "reranker") return;
    // The hook may run on two threads at once, so waiting and together are touched only under mu.
    // The wait below releases it, which lets the other ping enter.
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return waiting == 2; })) together = true;
  };
  Receipts r;
  quickstart::Run run = newRun();
  ASSERT_TRUE(execute(c, r, run));
  EXPECT_TRUE(together);
}

TEST(EngineTest, FailedSaveWhileBothModelsRunEndsInterrupted) {
  FakeClient c;
  Receipts r;
  quickstart::Run run = newRun();
  // Saves so far: start, embedder creating, testing, succeeded; then both tasks.
  r.failFrom = 5;
  auto st = execute(c, r, run);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("save quick-start progress: disk full"));
  EXPECT_EQ(run.Phase, "interrupted");
  // The receipt still says "running", since the save that would have recorded the interruption
  // fails too. A retry must therefore accept a receipt in that phase.
  EXPECT_EQ(r.last().Phase, "running");
  // No step may be left in a status that suggests work still pending or under way, including steps
  // the pass never reached.
  for (const Step& s : run.Steps) {
    EXPECT_NE(s.Status, "planned");
    EXPECT_NE(s.Status, "creating");
    EXPECT_NE(s.Status, "testing");
  }
}

// A save that fails behind the engine, at the last state before the end, is
// noticed before the pass or the undo sets its final phase: the run ends
// broken off, as when the save fails on the engine's own thread.
TEST(EngineTest, SaveFailedBehindTheEngineIsNoticedBeforeTheEnd) {
  struct Case {
    bool undo;
    std::string phase;
  } cases[] = {{false, "interrupted"}, {true, "rollback_incomplete"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    FakeClient fake;
    Receipts r;
    quickstart::Run run = newRun();
    ASSERT_TRUE(execute(fake, r, run));
    // The pass or the undo saves its final phase last; the save before it fails.
    Receipts count;
    // The pass is measured on a copy, so that run itself enters the failing pass unchanged.
    quickstart::Run copy = run;
    if (c.undo) {
      FakeClient other;
      quickstart::Run fresh = newRun();
      ASSERT_TRUE(execute(other, count, fresh));
      // Drops the saves of the pass, so that only those of the undo are counted. The undo is
      // rehearsed on a separate server because it deletes the resources that the real one below
      // needs.
      count.saved.clear();
      ASSERT_TRUE(undo(other, count, fresh));
    } else {
      ASSERT_TRUE(execute(fake, count, copy));
    }
    const int total = static_cast<int>(count.saved.size());
    Receipts failing;
    failing.delay = std::chrono::milliseconds(3);
    // With a total of 6, saves 0 to 3 are stored and save 4, the last before the final phase,
    // fails. The delay makes it likely that the engine has moved on by the time the failure shows.
    failing.failFrom = total - 2;
    auto st = c.undo ? undo(fake, failing, run) : execute(fake, failing, run);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with("save quick-start progress: disk full"))
        << st.error().message();
    EXPECT_EQ(run.Phase, c.phase);
    EXPECT_EQ(static_cast<int>(failing.saved.size()), total - 2);
  }
}

TEST(EngineTest, ReuseChoosesByMarkerAndStoredKey) {
  auto recipe = GetRecipe("OPEN_ROUTER");
  ASSERT_TRUE(recipe.has_value());
  const Spec wanted = recipe->Embedder;
  // The same configuration without the quick-start labels, like a resource somebody set up by
  // hand.
  Spec unlabelled = wanted;
  unlabelled.Labels.clear();
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string b = "aaaaaaaa-0000-4000-8000-000000000002";
  struct Case {
    const char* what;
    // Each resource with the key the server holds for it; an empty key stands for one that cannot
    // be read back.
    std::vector<std::pair<Resource, std::string>> existing;
    std::string adopted;  // "" when a new one is made
    // Like from, this is compared only when adopted names a resource.
    bool verified;
    std::string from;
  };
  // A readable matching key outranks both the label and the list order. With no such key, a
  // labelled resource is taken unverified, but an unlabelled one is not, and a key known to differ
  // rules a resource out.
  const std::vector<Case> cases = {
      {"second labelled holds the key",
       {{resourceOf(wanted, a), ""}, {resourceOf(wanted, b), kKey}},
       b,
       true,
       "quickStart"},
      {"unlabelled with the key beats labelled unreadable",
       {{resourceOf(wanted, a), ""}, {resourceOf(unlabelled, b), kKey}},
       b,
       true,
       "existing"},
      {"labelled unreadable alone", {{resourceOf(wanted, a), ""}}, a, false, "quickStart"},
      {"another key is never adopted", {{resourceOf(wanted, a), "sk-other"}}, "", true, ""},
      {"unlabelled unreadable is not adopted", {{resourceOf(unlabelled, a), ""}}, "", true, ""},
  };
  for (const auto& tc : cases) {
    FakeClient c;
    for (const auto& [res, key] : tc.existing) c.Add(res, key);
    Receipts r;
    quickstart::Run run = newRun();
    (void)execute(c, r, run);
    const Step& e = run.Steps[0];
    if (tc.adopted.empty()) {
      EXPECT_EQ(e.Status, "succeeded") << tc.what;
      EXPECT_TRUE(e.CreatedByRun) << tc.what;
      EXPECT_EQ(c.Of("embedder").size(), tc.existing.size() + 1) << tc.what;
      // The new one takes a free name.
      EXPECT_EQ(e.Spec.Name, wanted.Name + "-1") << tc.what;
    } else {
      EXPECT_EQ(e.ResourceID, tc.adopted) << tc.what;
      EXPECT_EQ(e.Status, "reused") << tc.what;
      EXPECT_EQ(e.KeyVerified, tc.verified) << tc.what;
      EXPECT_EQ(e.ReusedFrom, tc.from) << tc.what;
      EXPECT_FALSE(e.CreatedByRun) << tc.what;
      // No create was sent for an adopted resource, so no requested ID may remain that would make
      // it look like the run's own.
      EXPECT_TRUE(e.RequestedID.empty()) << tc.what;
    }
  }
}

TEST(EngineTest, ConflictAdoptsTheOnlyUnreadableMatch) {
  auto recipe = GetRecipe("OPEN_ROUTER");
  ASSERT_TRUE(recipe.has_value());
  Spec unlabelled = recipe->Embedder;
  unlabelled.Labels.clear();
  for (int matches : {1, 2}) {
    FakeClient c;
    for (int i = 0; i < matches; ++i) {
      c.Add(resourceOf(unlabelled, "bbbbbbbb-0000-4000-8000-00000000000" + std::to_string(i)));
    }
    // The unreadable, unlabelled match is passed over at first and a create is tried. Only the
    // name conflict makes the pass fall back on it.
    c.Fail("create embedder", MakeAPIError(kCodeConflict, Error("name taken")));
    Receipts r;
    quickstart::Run run = newRun();
    (void)execute(c, r, run);
    const Step& e = run.Steps[0];
    if (matches == 1) {
      EXPECT_EQ(e.Status, "reused");
      EXPECT_FALSE(e.KeyVerified);
      EXPECT_TRUE(e.RequestedID.empty());
      EXPECT_EQ(e.ReusedFrom, "existing");
    } else {
      // With two candidates nothing tells which one is meant, so neither is adopted and the step
      // keeps the server's own conflict message.
      EXPECT_EQ(e.Status, "failed");
      EXPECT_EQ(e.FailureKind, "conflict");
      EXPECT_EQ(e.Error, "name taken");
    }
  }
}

TEST(EngineTest, RetryRefusesAnOwnResourceThatChanged) {
  struct Case {
    const char* what;
    std::function<void(Resource&)> edit;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"other model", [](Resource& r) { r.Model = "other"; }, "resource_changed"},
      {"other run label", [](Resource& r) { r.Labels[std::string(kRunLabel)] = "x"; },
       "resource_changed"},
  };
  for (const auto& tc : cases) {
    FakeClient c;
    Receipts r;
    quickstart::Run run = newRun();
    ASSERT_TRUE(execute(c, r, run));
    // Rebuilds the first server's resources under the same IDs with only the embedder edited, so
    // the retry finds its own resource by ID but with different contents.
    FakeClient changed;
    for (auto kind : Kinds) {
      for (Resource res : c.Of(kind)) {
        if (kind == kKindEmbedder) tc.edit(res);
        changed.Add(res, kind == kKindSpace ? "" : kKey);
      }
    }
    auto st = execute(changed, r, run);
    ASSERT_FALSE(st.has_value()) << tc.what;
    EXPECT_EQ(run.Steps[0].Status, "failed") << tc.what;
    EXPECT_EQ(run.Steps[0].FailureKind, tc.failure) << tc.what;
    EXPECT_EQ(run.Steps[1].Status, "blocked") << tc.what;
  }
  // The same own resource holding another key.
  FakeClient c;
  Receipts r;
  quickstart::Run run = newRun();
  ASSERT_TRUE(execute(c, r, run));
  FakeClient other;
  for (auto kind : Kinds) {
    // The space gets no key, as it holds none; every model resource gets the wrong one. The
    // embedder is checked first, so the failure shows on step 0.
    for (const Resource& res : c.Of(kind)) other.Add(res, kind == kKindSpace ? "" : "sk-other");
  }
  ASSERT_FALSE(execute(other, r, run).has_value());
  EXPECT_EQ(run.Steps[0].FailureKind, "different_key");
  EXPECT_EQ(
      run.Steps[0].Error,
      "This run's resource holds a different key; start a new quick start to use another key");
}

TEST(UndoTest, RemovesExactlyWhatTheRunCreated) {
  auto recipe = GetRecipe("OPEN_ROUTER");
  ASSERT_TRUE(recipe.has_value());
  FakeClient c;
  const std::string kept = "cccccccc-0000-4000-8000-000000000001";
  c.Add(resourceOf(recipe->Embedder, kept), kKey);  // adopted, must stay
  Receipts r;
  quickstart::Run run = newRun();
  ASSERT_TRUE(execute(c, r, run));
  ASSERT_EQ(run.Steps[0].ResourceID, kept);
  // Something else on the server that the run never touched.
  c.Add(resourceOf(*recipe->LLM, "cccccccc-0000-4000-8000-000000000002"), kKey);

  ASSERT_TRUE(undo(c, r, run));
  EXPECT_EQ(run.Phase, "rolled_back");
  // The adopted embedder keeps its "reused" status, which shows that the undo left it alone.
  EXPECT_EQ(statuses(run), (std::vector<std::string>{"reused", "removed", "removed", "removed"}));
  ASSERT_EQ(c.Of("embedder").size(), 1u);
  EXPECT_EQ(c.Of("embedder")[0].ID, kept);
  // The one left is the foreign LLM added after the pass; it has the same spec as the run's own,
  // so only the ID and ownership tell them apart.
  EXPECT_EQ(c.Of("llm").size(), 1u);
  EXPECT_TRUE(c.Of("reranker").empty());
  EXPECT_TRUE(c.Of("space").empty());
  // Space before the embedder it is bound to.
  auto calls = c.Calls();
  // Index of the first matching call, or the number of calls when there is none, so a delete that
  // never happened cannot pass as the earlier one.
  auto pos = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  EXPECT_LT(pos("delete space"), pos("delete reranker"));
  EXPECT_LT(pos("delete reranker"), pos("delete llm"));
  EXPECT_EQ(c.Count("delete embedder"), 0);

  // A second undo changes nothing but the phase; a retry is then refused.
  ASSERT_TRUE(undo(c, r, run));
  // Steps already "removed" are not deleted again, so an undo can be repeated.
  EXPECT_EQ(c.Count("delete space"), 1);
  auto retry = execute(c, r, run);
  ASSERT_FALSE(retry.has_value());
  EXPECT_EQ(retry.error().message(), "this run was undone; start a new quick start");
}

TEST(UndoTest, ProvesOwnershipAndRecordsCleanupFailures) {
  FakeClient c;
  c.LoseCreateReply("reranker");
  Receipts r;
  quickstart::Run run = newRun();
  (void)execute(c, r, run);
  ASSERT_EQ(run.Steps[2].Status, "unknown");
  // The space's ownership label was changed on the server; the LLM's delete fails.
  FakeClient server;
  for (auto kind : Kinds) {
    for (Resource res : c.Of(kind)) {
      // The ID still matches, but the ID alone is not proof enough: the run label on the server
      // has to name this run as well.
      if (kind == kKindSpace) res.Labels[std::string(kRunLabel)] = "someone else";
      server.Add(res);
    }
  }
  server.Fail("delete llm", MakeAPIError(kCodeRejected, Error("llm is in use")));
  // The undo does not stop at the first failure: the reranker and embedder are still removed
  // although the space is refused and the LLM's delete fails.
  auto st = undo(server, r, run);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrIncomplete));
  EXPECT_EQ(run.Phase, "rollback_incomplete");
  EXPECT_EQ(run.Steps[3].Status, "failed");
  EXPECT_EQ(run.Steps[3].FailureKind, "cleanup_failed");
  EXPECT_EQ(run.Steps[3].Error, "Refusing to remove a resource without this run's ownership label");
  EXPECT_EQ(run.Steps[1].Error, "llm is in use");
  // The reranker whose create reply was lost is found by its recorded ID.
  EXPECT_EQ(run.Steps[2].Status, "removed");
  EXPECT_EQ(run.Steps[0].Status, "removed");
  EXPECT_EQ(server.Of("space").size(), 1u);
  EXPECT_EQ(server.Of("llm").size(), 1u);
  EXPECT_TRUE(server.Of("reranker").empty());
  EXPECT_TRUE(server.Of("embedder").empty());

  FakeClient blind;
  blind.Fail("get embedder", MakeAPIError(kCodeUnknown, Error("timeout")));
  quickstart::Run again = newRun();
  ASSERT_TRUE(execute(blind, r, again));
  blind.Fail("get embedder", MakeAPIError(kCodeUnknown, Error("timeout")));
  (void)undo(blind, r, again);
  // A lookup that fails does not show that the resource is gone, so the step becomes "unknown"
  // instead of "removed".
  EXPECT_EQ(again.Steps[0].Status, "unknown");
  EXPECT_EQ(again.Steps[0].Error, "Could not check the resource before removing it: timeout");
}

TEST(RedactTest, ReplacesTheKeyAndCutsAtACharacter) {
  EXPECT_EQ(redact("bad key sk-1 and sk-1", "sk-1"), "bad key [REDACTED] and [REDACTED]");
  // An empty key must leave the text alone, as an empty search string would match at every
  // position.
  EXPECT_EQ(redact("sk-1", ""), "sk-1");
  std::string longText(4095, 'a');
  // The limit is 4096 bytes. The 4095 letters leave room for only the first byte of é, so the cut
  // moves back to 4095 instead of splitting it.
  longText += "é tail";  // the two bytes of é straddle the limit
  std::string cut = redact(longText, "");
  EXPECT_EQ(cut, std::string(4095, 'a') + "…");
  // Exactly 4096 bytes pass unchanged; one more is cut to 4096. The ellipsis is added on top of
  // the limit.
  EXPECT_EQ(redact(std::string(4096, 'b'), ""), std::string(4096, 'b'));
  EXPECT_EQ(redact(std::string(4097, 'b'), ""), std::string(4096, 'b') + "…");
}

TEST(MatchTest, ReuseRules) {
  Spec want{.Kind = "embedder",
            .Provider = "OPENAI",
            .Model = "m",
            .Endpoint = "https://x/v1",
            .APIPath = "/embeddings",
            .Dimensions = 8,
            .Distribution = "DENSE"};
  struct Case {
    const char* what;
    std::function<void(Spec&)> edit;
    bool match;
  };
  const std::vector<Case> cases = {
      {"same", [](Spec&) {}, true},
      {"trailing slashes", [](Spec& s) { s.Endpoint += "//"; }, true},
      {"endpoint case", [](Spec& s) { s.Endpoint = "https://X/v1"; }, false},
      {"name and labels",
       [](Spec& s) {
         // Name and labels play no part in matching, which is why a renamed or unlabelled resource
         // can still be considered for reuse.
         s.Name = "other";
         s.Labels["a"] = "b";
       },
       true},
      {"dimensions", [](Spec& s) { s.Dimensions = 9; }, false},
      {"provider", [](Spec& s) { s.Provider = "openai"; }, false},
  };
  for (const auto& tc : cases) {
    Spec have = want;
    tc.edit(have);
    EXPECT_EQ(Matches(have, want), tc.match) << tc.what;
  }
  // A name counts as the same when it is the base or the base plus a hyphen and digits, the form
  // uniqueName produces. Letters after the hyphen, nothing after it, or another letter case do not
  // qualify.
  EXPECT_TRUE(sameSpaceName("My first space-2", "My first space"));
  EXPECT_FALSE(sameSpaceName("My first space-x", "My first space"));
  EXPECT_FALSE(sameSpaceName("my first space", "My first space"));
  EXPECT_FALSE(sameSpaceName("My first space-", "My first space"));
  Resource taken;
  taken.Name = "my first space";
  Resource next;
  next.Name = "My first space-1";
  // Here case is ignored: "my first space" blocks "My first space", although sameSpaceName treats
  // the two as different. The suffix counts up from 1 to the first free name, so with -1 taken as
  // well the result is -2.
  EXPECT_EQ(uniqueName("My first space", {taken}), "My first space-1");
  EXPECT_EQ(uniqueName("My first space", {taken, next}), "My first space-2");
  EXPECT_EQ(uniqueName("Fresh", {taken}), "Fresh");
}

}  // namespace
}  // namespace velmora::quickstart
