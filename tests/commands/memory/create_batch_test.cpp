/*
 * Runs the batch upload of a directory against a client held in memory, and tests its parts alone:
 * the poller, the hand-over channel, the file queue, the screen and the failure summary. Pipeline
 * tests write files to a temporary directory, let the pipeline walk and upload them, and feed the
 * queued events to a screen model whose counters and failures are then checked. Poller tests hand
 * over a fixed list of memories and read statistics until one is done or carries an error. The
 * fake client's records are shared with other threads, so tests read them after those threads have
 * ended.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/uuid.h"
#include "commands/memory/batch_batcher.h"
#include "commands/memory/batch_file_queue.h"
#include "commands/memory/batch_log.h"
#include "commands/memory/batch_pipeline.h"
#include "commands/memory/batch_poller.h"
#include "commands/memory/batch_scan.h"
#include "commands/memory/batch_screen.h"
#include "commands/memory/batch_upload.h"
#include "commands/memory/create_batch.h"
#include "commands/shared/call_context.h"
#include "net/rpc_client.h"
#include "support/env_lookup.h"
#include "support/run.h"
#include "support/scoped_env.h"
#include "tui/redraw.h"
#include "tui/style.h"

namespace velmora::commands::memory {
namespace {

using velmora::testing::TempDir;
using velmora::testing::WriteFile;

// Answers BatchCreateMemory with one memory per request (or what `answer`
// says) and BatchGetMemory with what `poll` says.
class FakeClient : public batchMemoryClient {
 public:
  // May stay empty; the client then reports success for each request. Set it before the pipeline
  // starts, because workers read it without the lock.
  std::function<Result<std::unique_ptr<v1::BatchCreateMemoryResponse>>(
      const v1::BatchCreateMemoryRequest&)>
      answer;
  // Has no default: a test that lets the poller run must set it first, since calling an empty
  // std::function throws.
  std::function<Result<std::unique_ptr<v1::BatchGetMemoryResponse>>(
      const v1::BatchGetMemoryRequest&)>
      poll;

  // Records the request under the lock, as several workers can call at once, and lets go of the
  // lock before it answers. An answer can therefore run beside others and take its time without
  // holding up their records.
  Result<std::unique_ptr<v1::BatchCreateMemoryResponse>> BatchCreateMemory(
      const net::Context&, const v1::BatchCreateMemoryRequest& req) override {
    {
      std::lock_guard<std::mutex> l(mu);
      creates.push_back(req);
    }
    if (answer) return answer(req);
    auto resp = std::make_unique<v1::BatchCreateMemoryResponse>();
    // Results are matched to requests by position, so one is added per request, in the same order.
    // PENDING leaves the memory for a poller to follow.
    for (int i = 0; i < req.requests_size(); ++i) {
      auto* m = resp->add_results()->mutable_memory();
      m->set_memory_id(*base::NewRandomUUIDBytes());
      m->set_processing_status(v1::PENDING);
    }
    return resp;
  }
  Result<std::unique_ptr<v1::BatchGetMemoryResponse>> BatchGetMemory(
      const net::Context&, const v1::BatchGetMemoryRequest& req) override {
    {
      std::lock_guard<std::mutex> l(mu);
      gets.push_back(req);
    }
    return poll(req);
  }
  // Guards the two lists below while worker or poller threads are running.
  std::mutex mu;
  std::vector<v1::BatchCreateMemoryRequest> creates;
  std::vector<v1::BatchGetMemoryRequest> gets;
};

// GoogleTest builds a new fixture for each test, so the client's records and the directory start
// empty every time.
class BatchTest : public ::testing::Test {
 protected:
  // A configuration for a run with two workers and no real server. The binary space ID and its
  // text are the same value, sixteen bytes of 0x11. A test changes single fields of the copy it
  // gets before it starts the run.
  batchPipelineConfig Config(const std::string& dir) {
    batchPipelineConfig c;
    c.spaceID = std::string(16, '\x11');
    c.spaceIDText = "11111111-1111-1111-1111-111111111111";
    c.dir = dir;
    c.parallel = 2;
    c.client = client;
    c.settings.apiKey = "test-key";
    // RunInto takes events only after the pipeline has returned, so the queue must have room for a
    // whole run; with a small one the pipeline would wait for a taker that never comes.
    c.eventCh = std::make_shared<eventQueue>(100000);
    return c;
  }

  // Runs the pipeline and feeds every event to a screen model.
  Status RunInto(batchCreateModel& model, batchPipelineConfig& cfg) {
    // The pipeline runs to its end on this thread before the first event is taken, which makes the
    // model's final state independent of timing.
    auto st = runBatchPipeline(net::Context::Background(), cfg);
    events = 0;
    while (true) {
      // A deadline of now makes the take return at once when the queue is empty, and that ends the
      // loop.
      auto got = cfg.eventCh->Take(net::Context::Background(), std::chrono::steady_clock::now());
      if (got.got != eventQueue::Got::kValue) break;
      ++events;
      model.Update(*got.value);
    }
    return st;
  }
  int events = 0;  // taken by the last RunInto

  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  TempDir dir;
};

// Returns the file's lines without their line ends. A file that cannot be opened gives an empty
// list, which the callers' checks on the line count then catch.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Checks how files are cut into batches: 45 files make two full batches of 20 and a rest of 5. It
// also checks the names sent as metadata, the screen's counters and the log.
TEST_F(BatchTest, FortyFiveFilesGoOutAsTwentyTwentyFiveWithRelativeNames) {
  mkdir((dir / "sub").c_str(), 0755);
  for (int i = 0; i < 40; ++i)
    WriteFile(dir / fmt::format("f{:02d}.txt", i), "x" + std::to_string(i));
  for (int i = 0; i < 5; ++i)
    WriteFile(dir / fmt::format("sub/g{}.md", i), "y" + std::to_string(i));
  auto cfg = Config(dir.path());
  // One worker sends the batches in the order they were made, so creates[0] to creates[2] can be
  // checked by position.
  cfg.parallel = 1;
  // The log lies outside the walked directory, in one of this run's own.
  TempDir logs;
  int fd = ::open((logs / "batch.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  cfg.logger = std::make_shared<logWriter>(fd);
  batchCreateModel model(nullptr, cfg.logger, false, true);
  ASSERT_TRUE(RunInto(model, cfg));
  ASSERT_EQ(client->creates.size(), 3u);
  EXPECT_EQ(client->creates[0].requests_size(), 20);
  EXPECT_EQ(client->creates[1].requests_size(), 20);
  EXPECT_EQ(client->creates[2].requests_size(), 5);
  // A set, so a file sent twice in place of another would leave fewer than 45 names.
  std::set<std::string> names;
  for (const auto& c : client->creates) {
    for (const auto& r : c.requests()) {
      names.insert(r.metadata().fields().at("filename").string_value());
      EXPECT_EQ(r.space_id(), cfg.spaceID);
      EXPECT_TRUE(r.extract_page_images());
    }
  }
  EXPECT_EQ(names.size(), 45u);
  EXPECT_TRUE(names.count("f00.txt"));
  EXPECT_TRUE(names.count("sub/g4.md"));
  EXPECT_EQ(client->creates[2].requests(4).metadata().fields().at("filename").string_value(),
            "sub/g4.md");  // walk order: f.. before sub/
  EXPECT_EQ(model.stats.discovered, 45);
  EXPECT_EQ(model.stats.queued, 45);
  EXPECT_EQ(model.stats.uploaded, 45);
  // The scanner reports its counters in steps, not two events per file.
  EXPECT_LT(events, 30);
  // The writer is closed before the file is read, so the line count cannot depend on anything it
  // still holds.
  cfg.logger->Close();
  auto lines = Lines(logs / "batch.log");
  ASSERT_EQ(lines.size(), 45u);
  for (const auto& l : lines) {
    // A log line has four fields parted by tabs. The second is the outcome and the fourth the
    // memory ID, whose usual text form has 36 characters.
    auto parts = base::Split(l, "\t");
    ASSERT_EQ(parts.size(), 4u) << l;
    EXPECT_EQ(parts[1], "OK");
    EXPECT_EQ(parts[3].size(), 36u);
  }
}

// Only .hidden and a.txt count as found. The two links and the pipe are passed over without being
// reported as failures.
TEST_F(BatchTest, WalkSkipsLinksKeepsHiddenFilesAndReportsWhatItCannotRead) {
  WriteFile(dir / ".hidden", "h");
  WriteFile(dir / "a.txt", "a");
  ASSERT_EQ(symlink((dir / "a.txt").c_str(), (dir / "link.txt").c_str()), 0);
  mkdir((dir / "d").c_str(), 0755);
  // This link leads back to the top directory; a walk that followed it would go round in circles.
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "d/loop").c_str()), 0);
  // Opening a pipe for reading blocks until someone writes to it, so the scanner has to leave it
  // out by its type and not try to read it.
  mkfifo((dir / "pipe").c_str(), 0644);
  auto cfg = Config(dir.path());
  batchCreateModel model(nullptr, nullptr, true, true);
  // The model was told about the dry run in its constructor, and the pipeline needs the same
  // setting; the files then count as uploaded although no request goes out.
  cfg.dryRun = true;
  ASSERT_TRUE(RunInto(model, cfg));
  EXPECT_EQ(model.stats.discovered, 2);
  EXPECT_EQ(model.stats.uploaded, 2);
  EXPECT_EQ(model.stats.scanFailures, 0);
  EXPECT_TRUE(client->creates.empty());  // a dry run sends nothing

  // A --dir that does not exist, and one that is a file.
  auto missing = Config(dir / "nope");
  batchCreateModel m2(nullptr, nullptr, false, true);
  // A directory that cannot be read does not fail the pipeline: the status is good and the problem
  // arrives as a scan failure with the system's reason.
  ASSERT_TRUE(RunInto(m2, missing));
  ASSERT_EQ(m2.allFailures.size(), 1u);
  EXPECT_EQ(m2.allFailures[0].stage, "scan-error");
  EXPECT_EQ(m2.allFailures[0].reason, "lstat " + dir / "nope" + ": no such file or directory");

  // A --dir that is a file, larger than one read.
  std::string big;
  // The content is a run of rising numbers, so a block that is lost, repeated or swapped changes
  // the text. Equal bytes would hide a swap.
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + ",";
  WriteFile(dir / "big.txt", big);
  auto single = Config(dir / "big.txt");
  batchCreateModel m3(nullptr, nullptr, false, true);
  ASSERT_TRUE(RunInto(m3, single));
  ASSERT_EQ(client->creates.size(), 1u);
  // The name is the path relative to --dir, and for the file that is --dir itself this is ".".
  EXPECT_EQ(client->creates[0].requests(0).metadata().fields().at("filename").string_value(), ".");
  EXPECT_EQ(client->creates[0].requests(0).original_content(), big);
}

// With a limit of two, the other three files are neither counted nor reported as failures, and the
// target total shrinks to two as well.
TEST_F(BatchTest, MaxFilesStopsTheWalkAtTheNextFile) {
  for (int i = 0; i < 5; ++i) WriteFile(dir / fmt::format("f{}", i), std::to_string(i));
  auto cfg = Config(dir.path());
  cfg.maxFiles = 2;
  batchCreateModel model(nullptr, nullptr, false, true);
  ASSERT_TRUE(RunInto(model, cfg));
  EXPECT_EQ(model.stats.discovered, 2);
  EXPECT_EQ(model.stats.uploaded, 2);
  EXPECT_EQ(model.stats.totalTarget, 2);
}

TEST_F(BatchTest, EveryFileEndsUploadedOrFailedWhateverTheReplySays) {
  for (int i = 0; i < 5; ++i) WriteFile(dir / fmt::format("f{}", i), std::to_string(i));
  // Five files go out in one batch and meet five kinds of result: a good ID, an ID that is too
  // short, an error status, an empty result and no result. The first two count as uploaded, the
  // other three as failed, and 2 + 3 accounts for each file.
  client->answer = [](const v1::BatchCreateMemoryRequest&) {
    auto resp = std::make_unique<v1::BatchCreateMemoryResponse>();
    resp->add_results()->mutable_memory()->set_memory_id(std::string(16, '\x22'));
    // Two bytes are no UUID, yet the server did report a memory. The file counts as uploaded and
    // the log shows the bytes in hex.
    resp->add_results()->mutable_memory()->set_memory_id("\x01\x02");
    auto* st = resp->add_results()->mutable_status();
    st->set_code(6);
    st->set_message("duplicate");
    // The type of a status detail is added to the message in brackets, as the first expected
    // reason shows.
    st->add_details()->set_type_url("type.googleapis.com/google.rpc.ErrorInfo");
    resp->add_results();  // neither memory nor status
    // the fifth file gets no result at all
    return Result<std::unique_ptr<v1::BatchCreateMemoryResponse>>(std::move(resp));
  };
  auto cfg = Config(dir.path());
  TempDir logs;
  int fd = ::open((logs / "r.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  cfg.logger = std::make_shared<logWriter>(fd);
  batchCreateModel model(nullptr, cfg.logger, false, true);
  ASSERT_TRUE(RunInto(model, cfg));
  EXPECT_EQ(model.stats.uploaded, 2);
  EXPECT_EQ(model.stats.uploadFailures, 3);
  // The failures keep the order of the files in the batch: f2, f3, f4.
  ASSERT_EQ(model.allFailures.size(), 3u);
  EXPECT_EQ(model.allFailures[0].reason, "duplicate (type.googleapis.com/google.rpc.ErrorInfo)");
  EXPECT_EQ(model.allFailures[1].reason, kNoResultReason);
  EXPECT_EQ(model.allFailures[2].reason, kNoResultReason);
  cfg.logger->Close();
  auto lines = Lines(logs / "r.log");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[1].find("\tOK\t" + dir / "f1" + "\t<invalid-uuid:0102>"), std::string::npos)
      << lines[1];
}

// The 25 files make batches of 20 and 5, and the smaller call fails. Its five files are each
// recorded once with the call's error, and the other batch is not touched by it.
TEST_F(BatchTest, AFailedCallFailsEveryFileOfItsBatchOnce) {
  for (int i = 0; i < 25; ++i) WriteFile(dir / fmt::format("f{:02d}", i), std::to_string(i));
  client->answer = [](const v1::BatchCreateMemoryRequest& req)
      -> Result<std::unique_ptr<v1::BatchCreateMemoryResponse>> {
    // Two workers may send the batches in either order, so the failing one is known by its size
    // and not by its turn.
    if (req.requests_size() == 5) return Fail(Error("boom").set_code(13));
    auto resp = std::make_unique<v1::BatchCreateMemoryResponse>();
    for (int i = 0; i < req.requests_size(); ++i) {
      resp->add_results()->mutable_memory()->set_memory_id(*base::NewRandomUUIDBytes());
    }
    return resp;
  };
  auto cfg = Config(dir.path());
  batchCreateModel model(nullptr, nullptr, false, true);
  ASSERT_TRUE(RunInto(model, cfg));
  EXPECT_EQ(model.stats.uploaded, 20);
  EXPECT_EQ(model.stats.uploadFailures, 5);
  for (const auto& f : model.allFailures) EXPECT_EQ(f.reason, "failed to create memories: boom");
}

// Uses the queue sizes of the real command and more files than one batch, so a pipeline that
// stopped without letting its waiting stages go would hang here.
TEST_F(BatchTest, MissingAPIKeyEndsThePipelineWithItsError) {
  for (int i = 0; i < 100; ++i) WriteFile(dir / fmt::format("f{:03d}", i), std::to_string(i));
  // The home directory points into the test's own folder, so settings of the person who runs the
  // test have no part in the result.
  setenv("VELMORA_HOME_DIR", dir.path().c_str(), 1);
  auto cfg = Config(dir.path());
  cfg.settings.apiKey.clear();
  cfg.parallel = 1;
  cfg.eventCh = std::make_shared<eventQueue>(createBatchEventQueueSize);
  cfg.pollerInputCh = std::make_shared<pollerQueue>(createBatchPollerQueueSize);
  batchCreateModel model(nullptr, nullptr, false, false);
  // The screen drains the queue at its own pace while the pipeline runs.
  std::thread drain([&] {
    while (true) {
      // Half a second without an event is taken as the end of the run. The thread needs no other
      // signal to stop.
      auto got = cfg.eventCh->Take(net::Context::Background(), std::chrono::steady_clock::now() +
                                                                   std::chrono::milliseconds(500));
      if (got.got != eventQueue::Got::kValue) return;
      model.Update(*got.value);
    }
  });
  auto st = runBatchPipeline(net::Context::Background(), cfg);
  // The model belongs to the drain thread until this join; its counters may be read only
  // afterwards.
  drain.join();
  // Unset before the assertion, since a failed one leaves the function at once and the variable
  // would stay set for later tests.
  unsetenv("VELMORA_HOME_DIR");
  ASSERT_FALSE(st);
  // Set once more so that the expected message is built with the same home directory the pipeline
  // saw.
  setenv("VELMORA_HOME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(st.error().message(), shared::MissingAPIKeyError(cfg.settings).message());
  unsetenv("VELMORA_HOME_DIR");
  EXPECT_TRUE(client->creates.empty());
  EXPECT_EQ(model.stats.uploaded, 0);
}

// Answers with one memory per asked ID, all in the same status. The IDs are copied from the
// request, because a status for another memory would not count as an answer.
std::unique_ptr<v1::BatchGetMemoryResponse> Statuses(const v1::BatchGetMemoryRequest& req,
                                                     v1::ProcessingStatus s) {
  auto resp = std::make_unique<v1::BatchGetMemoryResponse>();
  for (const auto& id : req.memory_ids()) {
    auto* m = resp->add_results()->mutable_memory();
    m->set_memory_id(id);
    m->set_processing_status(s);
  }
  return resp;
}

// Runs the poller over the given memories and returns its events.
std::vector<serverStatsMsg> Poll(std::shared_ptr<FakeClient> client,
                                 std::vector<trackedMemory> mems) {
  memoryPollerConfig pc;
  pc.client = client;
  pc.settings.apiKey = "test-key";
  pc.eventCh = std::make_shared<eventQueue>(1000);
  // The memories are put in and the queue is closed before the poller starts. Closing tells it
  // that no more will come, without which it could not know that it is done.
  pc.inputCh = std::make_shared<pollerQueue>(8);
  // A short interval lets ten failed cycles pass within milliseconds.
  pc.interval = std::chrono::milliseconds(1);
  (void)pc.inputCh->Put(net::Context::Background(), mems);
  pc.inputCh->Close();
  auto [ctx, cancel] = net::Context::Background().WithCancel();
  std::thread t([&] { runMemoryPoller(ctx, pc); });
  // Bounds the whole wait, not a single take, so a poller that never finishes fails the test
  // instead of hanging it.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<serverStatsMsg> out;
  while (true) {
    auto got = pc.eventCh->Take(net::Context::Background(), giveUp);
    if (got.got != eventQueue::Got::kValue) break;
    out.push_back(*tui::As<serverStatsMsg>(*got.value));
    // A message that is done or carries an error is the last of interest, and callers find it at
    // the back of the list.
    if (out.back().done || out.back().err) break;
  }
  // If the loop ended at the deadline, the poller is still running; without the cancel the join
  // would wait for it without end.
  cancel();
  t.join();
  return out;
}

TEST_F(BatchTest, PollerEndsWhenEveryMemoryIsFinal) {
  // The fields are the ID as text, the ID as bytes, the last known status and the path of the
  // file.
  trackedMemory a{base::formatUUID(std::string(16, 'a')), std::string(16, 'a'), v1::PENDING, "a"};
  int calls = 0;
  client->poll = [&](const v1::BatchGetMemoryRequest& req) {
    ++calls;
    // The first two cycles say PROCESSING and the third COMPLETED. The first event must therefore
    // count one memory as processing, and the last must be done with one completed.
    return Result<std::unique_ptr<v1::BatchGetMemoryResponse>>(
        Statuses(req, calls < 3 ? v1::PROCESSING : v1::COMPLETED));
  };
  auto events = Poll(client, {a});
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().done);
  EXPECT_EQ(events.back().completed, 1);
  EXPECT_EQ(events[0].processing, 1);
}

// Two ways to fail for good: the server answers with a status instead of a memory, or the ID was
// unusable from the start. Both count as final, so the poller ends and does not ask again.
TEST_F(BatchTest, StatusResultsAndBadIDsAreFinalFailuresWithTheirReason) {
  trackedMemory a{base::formatUUID(std::string(16, 'a')), std::string(16, 'a'), v1::PENDING, "pa"};
  // The closing false marks the ID as invalid, which keeps the memory out of the requests while it
  // still counts as a failure.
  trackedMemory bad{"<invalid-uuid:01>", "\x01", v1::PENDING, "pb", false};
  client->poll = [](const v1::BatchGetMemoryRequest& req) {
    auto resp = std::make_unique<v1::BatchGetMemoryResponse>();
    for (int i = 0; i < req.memory_ids_size(); ++i) {
      resp->add_results()->mutable_status()->set_message("memory not found");
    }
    return Result<std::unique_ptr<v1::BatchGetMemoryResponse>>(std::move(resp));
  };
  auto events = Poll(client, {a, bad});
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().done);
  EXPECT_EQ(events.back().failed, 2);
  // The two failures may come in different events, so they are gathered by path from all events
  // before they are checked.
  std::map<std::string, std::string> reasons;
  for (const auto& e : events) {
    for (const auto& f : e.failures) reasons[f.path] = f.reason;
  }
  EXPECT_EQ(reasons["pa"], "memory not found");
  EXPECT_EQ(reasons["pb"], "server returned an invalid memory ID");
  for (const auto& g : client->gets) {
    for (const auto& id : g.memory_ids()) EXPECT_EQ(id.size(), 16u);  // the bad ID is never asked
  }
}

// The tenth failure in a row ends the poller with an error that names the count and the last
// reason. Ten recorded requests show that it neither stopped early nor asked once more.
TEST_F(BatchTest, PollerGivesUpAfterTenFailedCycles) {
  trackedMemory a{base::formatUUID(std::string(16, 'a')), std::string(16, 'a'), v1::PENDING, "a"};
  client->poll =
      [](const v1::BatchGetMemoryRequest&) -> Result<std::unique_ptr<v1::BatchGetMemoryResponse>> {
    return Fail("unavailable");
  };
  auto events = Poll(client, {a});
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().err);
  EXPECT_EQ(events.back().err->message(),
            "failed to get memory status 10 times in a row: unavailable");
  EXPECT_EQ(client->gets.size(), 10u);
}

// Replies that give none of the asked memories a status fail their cycle as
// an unreachable server does, so such a server cannot keep the follow going.
TEST_F(BatchTest, PollerGivesUpWhenRepliesNeverGiveAStatus) {
  trackedMemory a{base::formatUUID(std::string(16, 'a')), std::string(16, 'a'), v1::PENDING, "a"};
  const struct {
    const char* what;
    std::function<void(v1::BatchGetMemoryResponse&)> fill;
  } cases[] = {
      {"empty reply", [](v1::BatchGetMemoryResponse&) {}},
      {"another memory",
       [](v1::BatchGetMemoryResponse& r) {
         // The status is final but belongs to a memory nobody asked about, so it must not complete
         // the one being followed.
         auto* m = r.add_results()->mutable_memory();
         m->set_memory_id(std::string(16, 'z'));
         m->set_processing_status(v1::COMPLETED);
       }},
      {"empty results", [](v1::BatchGetMemoryResponse& r) { r.add_results(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The count of ten is per case, so the requests of the case before are cleared. The poller
    // thread has been joined by then, and no lock is needed.
    client->gets.clear();
    client->poll = [&](const v1::BatchGetMemoryRequest&) {
      auto resp = std::make_unique<v1::BatchGetMemoryResponse>();
      c.fill(*resp);
      return Result<std::unique_ptr<v1::BatchGetMemoryResponse>>(std::move(resp));
    };
    auto events = Poll(client, {a});
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(events.back().err);
    EXPECT_EQ(events.back().err->message(),
              "failed to get memory status 10 times in a row: no status returned by server");
    EXPECT_EQ(client->gets.size(), 10u);
  }
  // One reply with a status among empty ones starts the count again.
  int calls = 0;
  client->gets.clear();
  client->poll = [&](const v1::BatchGetMemoryRequest& req) {
    ++calls;
    // Eight empty replies, one with a status, and then ten more empty ones make 19 requests.
    // Without the new start the poller would have given up at the eleventh.
    if (calls == 9)
      return Result<std::unique_ptr<v1::BatchGetMemoryResponse>>(Statuses(req, v1::PROCESSING));
    return Result<std::unique_ptr<v1::BatchGetMemoryResponse>>(
        std::make_unique<v1::BatchGetMemoryResponse>());
  };
  auto events = Poll(client, {a});
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().err);
  EXPECT_EQ(client->gets.size(), 19u);
}

// The interval comes from the lookup the command hands down, never from the
// process's own environment.
TEST(BatchPollIntervalTest, ReadsThePositiveNumberTheLookupGives) {
  // The process gets a value that matches no row, so a function that read it instead of the lookup
  // would return 7 ms and fail.
  velmora::testing::ScopedEnv process;
  process.Set("VELMORA_BATCH_POLL_INTERVAL_MS", "7");
  const struct {
    std::string value;
    std::chrono::milliseconds want;
  } cases[] = {
      {"40", std::chrono::milliseconds(40)}, {"", std::chrono::seconds(3)},
      {"0", std::chrono::seconds(3)},        {"-5", std::chrono::seconds(3)},
      {"10ms", std::chrono::seconds(3)},
  };
  for (const auto& c : cases) {
    auto lookup = velmora::testing::FixedEnv({{"VELMORA_BATCH_POLL_INTERVAL_MS", c.value}});
    EXPECT_EQ(batchPollInterval(lookup), c.want) << "value " << c.value;
  }
}

TEST(ChanTest, HandOverWaitsForTheTakerAndGivesUpOnCancel) {
  // With no room to store a value, a put can end only when a taker accepts it or the context is
  // cancelled.
  Chan<int> ch(0);
  auto [ctx, cancel] = net::Context::Background().WithCancel();
  std::atomic<bool> putDone{false};
  std::thread t([&, ctx = ctx] {
    EXPECT_FALSE(ch.Put(ctx, 1));  // nobody takes it: cancelled
    putDone = true;
  });
  // Gives the put time to return too early, if it were going to; after 30 ms it must still be
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(putDone);
  cancel();
  t.join();
  // The dropped value is not left behind.
  auto got = ch.Take(net::Context::Background(), std::chrono::steady_clock::now());
  EXPECT_EQ(got.got, Chan<int>::Got::kTimeout);
}

// Asks for 20000 workers for 45 files. These make three batches, so three workers are enough, and
// the pipeline must not start a thread for each one it was allowed.
TEST_F(BatchTest, NeverMoreWorkersThanBatches) {
  for (int i = 0; i < 45; ++i) WriteFile(dir / fmt::format("f{:02d}", i), std::to_string(i));
  std::atomic<int> mostThreads{0};
  client->answer = [&](const v1::BatchCreateMemoryRequest& req) {
    int threads = 0;
    // On Linux this directory has one entry per thread of the process. Names that start with a dot
    // are the directory itself and its parent and are not counted. If it cannot be opened the
    // count stays 0, and the lower bound below fails.
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) threads += e->d_name[0] != '.';
      closedir(d);
    }
    mostThreads = std::max(mostThreads.load(), threads);
    auto resp = std::make_unique<v1::BatchCreateMemoryResponse>();
    for (int i = 0; i < req.requests_size(); ++i) {
      resp->add_results()->mutable_memory()->set_memory_id(*base::NewRandomUUIDBytes());
    }
    return Result<std::unique_ptr<v1::BatchCreateMemoryResponse>>(std::move(resp));
  };
  auto cfg = Config(dir.path());
  cfg.parallel = 20000;
  batchCreateModel model(nullptr, nullptr, false, true);
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunInto(model, cfg));
  // Starting thousands of threads would also cost time, so the run is bounded by the clock as well
  // as by the count.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_EQ(model.stats.uploaded, 45);
  EXPECT_EQ(client->creates.size(), 3u);
  // This thread, scanner, batcher and at most one worker per batch (3).
  EXPECT_GE(mostThreads, 4);
  EXPECT_LE(mostThreads, 6);
}

// Three scenes, each with its own queue: a full queue, a file too big to fit beside another, and
// cancellation on both sides.
TEST(FileQueueTest, WaitsForAFullQueueAndGivesUpOnCancel) {
  auto file = [](std::string content) {
    batchFile f;
    f.content = std::move(content);
    return f;
  };
  auto bg = net::Context::Background();
  {  // the taker wakes when the queue is full, not per file
    fileQueue q;
    std::vector<batchFile> got;
    std::thread taker([&] { EXPECT_EQ(q.TakeAll(bg, got), fileQueue::Got::kFiles); });
    // The last put fills the queue and wakes the taker. That one take returns the full count shows
    // that it was not woken by the first file.
    for (int i = 0; i < createBatchMaxFileCount; ++i) ASSERT_TRUE(q.Put(bg, file("x")));
    taker.join();
    EXPECT_EQ(got.size(), static_cast<size_t>(createBatchMaxFileCount));
  }
  {  // a putter that has to wait for room wakes the taker; a big file goes alone
    fileQueue q;
    ASSERT_TRUE(q.Put(bg, file("small")));
    int waits = 0;
    std::thread putter([&] {
      // The file alone uses up the byte limit, so it cannot join "small" in the queue. The put has
      // to wait, and it calls the function it was given once when it starts to.
      EXPECT_TRUE(q.Put(bg, file(std::string(fileQueueMaxBytes, 'b')), [&] { ++waits; }));
      q.Close();
    });
    std::vector<batchFile> got;
    // The queue is neither full by count nor closed here; it is the waiting putter that ends this
    // take.
    EXPECT_EQ(q.TakeAll(bg, got), fileQueue::Got::kFiles);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].content, "small");
    // A take adds to the list and does not clear it, so the list holds two files afterwards.
    EXPECT_EQ(q.TakeAll(bg, got), fileQueue::Got::kFiles);
    // The putter writes waits, so it must have ended before the count is read.
    putter.join();
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(waits, 1);
    // Closed is reported only now that the queue is empty; files put in before the close were
    // still handed out.
    EXPECT_EQ(q.TakeAll(bg, got), fileQueue::Got::kClosed);
  }
  {  // cancellation ends a waiting take and a waiting put
    fileQueue q;
    ASSERT_TRUE(q.Put(bg, file("x")));  // not full: the taker waits on
    auto [takeCtx, cancelTake] = bg.WithCancel();
    std::vector<batchFile> got;
    std::thread taker(
        [&, ctx = takeCtx] { EXPECT_EQ(q.TakeAll(ctx, got), fileQueue::Got::kCanceled); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancelTake();
    taker.join();
    // The cancelled take left its file in the queue. The loop below therefore starts at 1: one
    // file fewer is needed to fill it.
    EXPECT_TRUE(got.empty());
    for (int i = 1; i < createBatchMaxFileCount; ++i) ASSERT_TRUE(q.Put(bg, file("x")));
    auto [putCtx, cancelPut] = bg.WithCancel();
    std::atomic<bool> putDone{false};
    std::thread putter([&, ctx = putCtx] {
      // A cancelled put reports failure, so the caller knows that the file was not accepted.
      EXPECT_FALSE(q.Put(ctx, file("y")));  // full, and nobody takes
      putDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(putDone);
    cancelPut();
    putter.join();
  }
}

// ---- the screen ---------------------------------------------------------------

tui::Msg Key(std::string text) {
  // Builds the message a key press would send. Names such as "esc" map to their own key type, a
  // space has its own type but also carries its character, and other text is sent as typed
  // characters.
  tui::Key k;
  if (text == "esc") {
    k.type = tui::KeyType::kEsc;
  } else if (text == " ") {
    k.type = tui::KeyType::kSpace;
    k.runes = " ";
  } else if (text == "ctrl+c") {
    k.type = tui::KeyType::kCtrl;
    k.runes = "c";
  } else {
    k.type = tui::KeyType::kRunes;
    k.runes = text;
  }
  return tui::KeyMsg{k};
}

TEST_F(BatchTest, ScreenLayoutFollowsTheWidth) {
  batchCreateModel m(nullptr, nullptr, false, false);
  // Until the window size is known the screen shows this line in place of a layout.
  EXPECT_EQ(m.View(), "\n  Scanning directory...");
  for (auto [w, bar] : {std::pair{40, 10}, std::pair{120, 86}}) {
    m.Update(tui::WindowSizeMsg{w, 30});
    EXPECT_EQ(m.uploadedBar.width, bar);
    EXPECT_EQ(m.serverFailedBar.width, bar);
    std::string view = m.View();
    EXPECT_NE(view.find("Server (Last poll: --)"), std::string::npos);
    // Nothing has been queued yet, but the total is drawn as 1 and not as 0.
    EXPECT_NE(view.find("  Pending:           0/1        "), std::string::npos) << view;
    for (const auto& line : tui::SplitLines(view)) {
      // A full line is margin 2, label 18, a space, counts 10, a space and the bar. With the bar's
      // least width of 10 that is 42 cells, more than a window of 40, hence the larger of the two
      // as the bound; at 120 columns it is 118.
      EXPECT_LE(tui::DisplayWidth(line), std::max(w, 2 + 18 + 1 + 10 + 1 + bar));
      // No line is padded: the terminal would re-wrap the padding on a resize.
      EXPECT_FALSE(tui::StripANSI(line).ends_with(' ')) << line;
    }
  }
  // At 120 columns a progress line fills the width less the margin.
  m.Update(fileQueuedMsg{});
  std::string line = batchCreateModel::renderProgressLine("Files uploaded", m.uploadedBar, 0, 1);
  EXPECT_EQ(tui::DisplayWidth(line), 118);
  // The first 32 cells are the fixed part before the bar: 2 + 18 + 1 + 10 + 1.
  EXPECT_EQ(line.substr(0, 32), "  Files uploaded:    0/1        ");
}

// However narrow the window, the bars give way before the figures: every
// progress line fits the window with its counts and its percentage whole.
TEST_F(BatchTest, NarrowScreensKeepTheFiguresWhole) {
  const std::pair<const char*, const char*> figures[] = {
      {"  Files uploaded:", " 45/45 "}, {"  Pending:", " 0/45 "}, {"  Processing:", " 5/45 "},
      {"  Completed:", " 38/45 "},      {"  Failed:", " 2/45 "},
  };
  // In the order of the figures above: 45 of 45 is 100%, 5 of 45 is 11%, 38 of 45 is 84% and 2 of
  // 45 is 4%. The leading blanks keep them right-aligned.
  const char* percentages[] = {" 100%", "   0%", "  11%", "  84%", "   4%"};
  for (int w = 30; w <= 80; ++w) {
    // A new model for each width, so nothing can carry over from the width before.
    batchCreateModel m(nullptr, nullptr, false, false);
    m.Update(tui::WindowSizeMsg{w, 30});
    m.Update(fileQueuedMsg{45});
    m.Update(batchUploadResultMsg{.successCount = 45});
    m.Update(serverStatsMsg{.pending = 0, .processing = 5, .completed = 38, .failed = 2});
    const std::vector<std::string> lines = tui::SplitLines(m.View());
    for (size_t i = 0; i < std::size(figures); ++i) {
      const auto [label, counts] = figures[i];
      auto line = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.starts_with(label); });
      ASSERT_NE(line, lines.end()) << "width " << w << ": " << label;
      EXPECT_LE(tui::DisplayWidth(*line), w) << "width " << w << "\n" << *line;
      // The counts are searched with the blanks around them, so a figure that lost a digit at
      // either end does not match.
      EXPECT_NE(line->find(counts), std::string::npos) << "width " << w << "\n" << *line;
      EXPECT_TRUE(line->ends_with(percentages[i])) << "width " << w << "\n" << *line;
    }
  }
}

// Narrower still, a line drops whole fields (the bar with its percentage,
// then the counts) rather than have the renderer cut it one cell short of
// the window: every line fits what is kept of it, so no figure is cut.
TEST_F(BatchTest, NarrowerScreensDropWholeFieldsNeverPartOfAFigure) {
  // Builds the same state for a given width: 160 files with 100, 50 and 10 of them processing,
  // completed and failed. Three-digit figures make the counts wide enough to run out of room.
  const auto view = [](int w) {
    batchCreateModel m(nullptr, nullptr, false, false);
    m.Update(tui::WindowSizeMsg{w, 30});
    m.Update(fileDiscoveredMsg{160});
    m.Update(fileQueuedMsg{160});
    m.Update(batchUploadResultMsg{.successCount = 100});
    m.Update(serverStatsMsg{.pending = 0, .processing = 100, .completed = 50, .failed = 10});
    return tui::SplitLines(m.View());
  };
  for (int w = 20; w <= 60; ++w) {
    for (const auto& line : view(w)) {
      EXPECT_LE(tui::DisplayWidth(line), tui::LineRedraw::DrawWidth(w)) << "width " << w;
    }
  }
  // At 20 columns a line may take 19 cells. "  Completed: 50/160" is exactly 19 and stays, while "
  // Processing: 100/160" would be 21, so its counts go and the label remains. The blank lines and
  // headings keep their places.
  const std::vector<std::string> at20 = {"Client",
                                         "  Files discovered:",
                                         "  Files queued: 160",
                                         "  Files uploaded:",
                                         "",
                                         "",
                                         "Server",
                                         "  Pending:    0/160",
                                         "  Processing:",
                                         "  Completed: 50/160",
                                         "  Failed:    10/160",
                                         "",
                                         "Elapsed: 0s"};
  EXPECT_EQ(view(20), at20);
  // At 40 columns every field is there, the bars down to a cell.
  const std::vector<std::string> at40 = view(40);
  // Both widths must give the same number of lines, which also makes the indexes below valid.
  ASSERT_EQ(at40.size(), at20.size());
  EXPECT_EQ(at40[1], "  Files discovered:  160");
  // The 32 fixed cells, one cell of bar and five for the percentage make 38. 100 of 160 is 62.5%,
  // shown as 62%.
  EXPECT_EQ(at40[3], "  Files uploaded:    100/160    \u2588  62%");
  EXPECT_TRUE(at40[6].starts_with("Server (Last poll: ")) << at40[6];
  EXPECT_EQ(at40[8], "  Processing:        100/160    \u2588  62%");
}

// Two skips, five failed uploads and one scan error make eight failures. The view lists the last
// five, newest first: e1, u4, u3, u2, u1. The model keeps all eight for the summary after the run.
TEST_F(BatchTest, ScreenListsTheFiveNewestFailures) {
  batchCreateModel m(nullptr, nullptr, false, true);
  m.Update(tui::WindowSizeMsg{100, 30});
  m.Update(fileScanSkippedMsg{"s1", "too big"});
  m.Update(fileScanSkippedMsg{"s2", "too big"});
  batchUploadResultMsg r;
  for (int i = 0; i < 5; ++i) r.failures.push_back({"u" + std::to_string(i), "boom"});
  m.Update(r);
  // A scan failure without an error still needs a reason on the screen, and gets "unknown error".
  m.Update(fileScanFailedMsg{"e1", std::nullopt});
  std::string view = m.View();
  size_t head = view.find("Recent failures");
  size_t newest = view.find("  [scan error] e1 - unknown error");
  size_t next = view.find("  [upload] u4 - boom");
  ASSERT_NE(head, std::string::npos) << view;
  // The last condition is needed because npos is the largest value: a missing second line would
  // otherwise pass as standing after the first.
  EXPECT_TRUE(head < newest && newest < next && next != std::string::npos) << view;
  EXPECT_NE(view.find("  ... 3 more not shown"), std::string::npos);  // 8 recorded, 5 shown
  EXPECT_EQ(view.find("u0"), std::string::npos);
  EXPECT_EQ(m.allFailures.size(), 8u);
}

// When the server is followed, the screen stays until both the pipeline and the poller are done,
// in either order. A dry run, or a run that does not follow, ends with the pipeline alone. A key
// or a signal ends it at once.
TEST_F(BatchTest, ScreenQuitsByTheRules) {
  {  // dry run: quits as soon as the pipeline finishes
    batchCreateModel m(nullptr, nullptr, true, true);
    m.Update(tui::WindowSizeMsg{80, 30});
    m.Update(pipelineFinishedMsg{});
    EXPECT_TRUE(m.quitting);
    EXPECT_NE(m.View().find("Upload complete."), std::string::npos);
    EXPECT_NE(m.View().find("(dry-run: server counters unavailable)"), std::string::npos);
  }
  {  // poller first, then the pipeline
    batchCreateModel m(nullptr, nullptr, false, false);
    // The poller's end has to be remembered, since it may not send another message after the
    // pipeline finishes.
    m.Update(serverStatsMsg{.completed = 3, .done = true});
    EXPECT_FALSE(m.quitting);
    m.Update(pipelineFinishedMsg{});
    EXPECT_TRUE(m.quitting);
  }
  {  // pipeline first, then the poller
    batchCreateModel m(nullptr, nullptr, false, false);
    m.Update(pipelineFinishedMsg{});
    EXPECT_FALSE(m.quitting);
    // A plain progress message after the pipeline's end does not close the screen; done has to be
    // set.
    m.Update(serverStatsMsg{.done = false});
    EXPECT_FALSE(m.quitting);
    m.Update(serverStatsMsg{.done = true});
    EXPECT_TRUE(m.quitting);
  }
  {  // a pipeline error
    batchCreateModel m(nullptr, nullptr, false, true);
    m.Update(tui::WindowSizeMsg{80, 30});
    // The error replaces the success line; showing both would contradict each other.
    m.Update(pipelineFinishedMsg{Error("API key is required")});
    EXPECT_TRUE(m.quitting);
    std::string v = m.View();
    EXPECT_NE(v.find("Error: API key is required"), std::string::npos);
    EXPECT_EQ(v.find("Upload complete."), std::string::npos);
  }
  {  // keys
    int cancelled = 0;
    batchCreateModel m([&] { ++cancelled; }, nullptr, false, true);
    m.Update(Key("x"));
    m.Update(Key(" "));
    // Quitting by letter is case-sensitive: a capital Q is ignored like other keys and must not
    // cancel the upload.
    m.Update(Key("Q"));
    EXPECT_FALSE(m.quitting);
    EXPECT_EQ(cancelled, 0);
    m.Update(Key("esc"));
    EXPECT_TRUE(m.quitting);
    // Esc calls the cancel function once, which is how the running pipeline learns that it should
    // stop.
    EXPECT_EQ(cancelled, 1);
    ASSERT_TRUE(m.err);
    EXPECT_EQ(m.err->message(), "operation cancelled by user");
  }
  {  // a terminate signal cancels like q
    batchCreateModel m(nullptr, nullptr, false, true);
    // No cancel function was given here, and the signal must still end the screen with the user's
    // error.
    m.Update(tui::SignalMsg{SIGTERM});
    EXPECT_TRUE(m.quitting);
    EXPECT_EQ(m.err->message(), "operation cancelled by user");
  }
}

// A group shows its count and reason, then at most three paths: of five uploads, p0 to p2 are
// named and the rest become "... 2 more". The full list that follows leaves nothing out and keeps
// the order of the entries.
TEST(FailureSummaryTest, GroupsByStageAndReasonInFirstSeenOrder) {
  std::vector<failureEntry> f;
  for (int i = 0; i < 5; ++i) f.push_back({"upload", "p" + std::to_string(i), "boom"});
  f.push_back({"scan-error", "d", "lstat d: no such file or directory"});
  std::ostringstream out;
  printFailureSummaries(out, f);
  EXPECT_EQ(out.str(),
            "Failure summary (grouped):\n"
            "  [upload] 5 file(s) - boom\n"
            "    - p0\n    - p1\n    - p2\n    ... 2 more\n"
            "  [scan error] 1 file(s) - lstat d: no such file or directory\n"
            "    - d\n"
            "\nFailure summary (full list):\n"
            "  [upload] p0 - boom\n  [upload] p1 - boom\n  [upload] p2 - boom\n"
            "  [upload] p3 - boom\n  [upload] p4 - boom\n"
            "  [scan error] d - lstat d: no such file or directory\n");
  std::ostringstream none;
  // Without failures nothing is printed, not even the headings.
  printFailureSummaries(none, {});
  EXPECT_EQ(none.str(), "");
  // An empty stage still gets a word, known stages lose their hyphen, and a stage without a label
  // of its own is shown as it is.
  EXPECT_EQ(failureStageLabel(""), "unknown");
  EXPECT_EQ(failureStageLabel("scan-skip"), "scan skip");
  EXPECT_EQ(failureStageLabel("odd"), "odd");
}

}  // namespace
}  // namespace velmora::commands::memory
