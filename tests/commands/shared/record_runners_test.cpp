// The get-by-ID and delete-by-ID runners over a fake stub: the order of
// their steps (identifier, flag check, usage, client, API key, call) and
// what each prints; a page's JSON written whole or record by record.
#include "commands/shared/record_runners.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "commands/shared/call_context.h"
#include "env/env.h"
#include "net/rpc_client.h"
#include "velmora/v1/memory.pb.h"
#include "velmora/v1/space.pb.h"

namespace velmora::commands::shared {
namespace {

// Lowercase and hyphenated, as formatUUID writes it, so the identifier can be compared after a
// round trip through the request.
constexpr const char* kID = "0b9e4c1e-8f3a-4a51-9d61-2f8e1d3c4b5a";

// Stands in for the generated client. It records the request before answering, so a failing call
// shows up in seen as well.
struct Stub {
  std::function<Result<std::unique_ptr<v1::Space>>()> answer;
  // Points into the Fixture, so the requests can still be read after the runner has let go of the
  // stub it owned.
  std::vector<v1::GetSpaceRequest>* seen;
  Result<std::unique_ptr<v1::Space>> Get(const net::Context&, const v1::GetSpaceRequest& req) {
    seen->push_back(req);
    return answer();
  }
};

// One command with its environment, streams and fake client factory. get and del run the real
// runners on it, and tests then look at out, clients, seen and the usage state. The lambdas
// capture this, so a Fixture must not be moved.
struct Fixture {
  std::shared_ptr<env::Env> env = std::make_shared<env::Env>();
  cli::Command cmd{cli::Command::Spec{.use = "get"}};
  std::ostringstream out, err;
  std::istringstream in;
  int clients = 0;
  std::vector<v1::GetSpaceRequest> seen;
  // Copied into the stub when the client is made, so a test has to replace it before calling get
  // or del.
  std::function<Result<std::unique_ptr<v1::Space>>()> answer = [] {
    auto s = std::make_unique<v1::Space>();
    s->set_name("docs");
    return Result<std::unique_ptr<v1::Space>>(std::move(s));
  };

  Fixture() {
    // A key is present by default; the test for a missing key clears it.
    env->settings.apiKey = "key";
    env::Attach(cmd, env);
    cmd.SetStreams({&in, &out, &err});
  }
  auto makeClient() {
    return [this](cli::Command&) -> Result<std::unique_ptr<Stub>> {
      // Counted even if no call follows, which lets a test see whether the key check came before
      // or after the client.
      ++clients;
      return std::make_unique<Stub>(Stub{answer, &seen});
    };
  }
  // An empty check stands for a command without flag checks of its own.
  Status get(const std::string& arg, const RecordCall& how, std::function<Status()> check = {}) {
    return RunGetByID(
        cmd, arg, how, makeClient(), RequestWithID(&v1::GetSpaceRequest::mutable_space_id),
        &Stub::Get,
        [this](const v1::Space& s) -> Status {
          out << s.name() << "\n";
          return Ok();
        },
        check);
  }
  // Uses the same request and stub method as get. The record in the reply is not printed; the
  // output comes from text.
  Status del(const std::string& arg, const RecordCall& how, const DeletedText& text) {
    return RunDeleteByID(cmd, arg, how, makeClient(),
                         RequestWithID(&v1::GetSpaceRequest::mutable_space_id), &Stub::Get, text);
  }
};

// The settings most tests start from. Operation, Resource and ResourceID supply the words of the
// default error messages, such as "failed to get space".
RecordCall plain() {
  return {.invalid_id = "invalid space ID", .options = [](const std::string& arg) {
            return net::Options{.Operation = "get space", .Resource = "space", .ResourceID = arg};
          }};
}

TEST(RecordRunners, GetSendsTheIdentifierAndPrintsTheReply) {
  Fixture f;
  ASSERT_TRUE(f.get(kID, plain()));
  EXPECT_EQ(f.out.str(), "docs\n");
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(base::formatUUID(f.seen[0].space_id()), kID);
  // Once the arguments have proved valid, a later failure should not print the usage text; the
  // case below switches that off.
  EXPECT_TRUE(f.cmd.UsageSilenced());

  Fixture keep;
  auto how = plain();
  how.call.silence_usage = false;
  ASSERT_TRUE(keep.get(kID, how));
  EXPECT_FALSE(keep.cmd.UsageSilenced());
}

TEST(RecordRunners, StopsAtTheFirstFailingStep) {
  // A malformed identifier: nothing else runs, usage still shown.
  Fixture bad;
  bool checked = false;
  auto st = bad.get("nope", plain(), [&]() -> Status {
    checked = true;
    return Ok();
  });
  ASSERT_FALSE(st);
  // Two prefixes are joined here: invalid_id from the RecordCall and the parser's own reason,
  // which counts the 4 characters of "nope".
  EXPECT_EQ(st.error().message(), "invalid space ID: invalid UUID format: invalid UUID length: 4");
  EXPECT_FALSE(checked);
  EXPECT_FALSE(bad.cmd.UsageSilenced());
  EXPECT_EQ(bad.clients, 0);

  // A failing flag check comes before the call and keeps the usage text.
  Fixture flag;
  // The identifier is valid here, so the error can come from the flag check alone.
  st = flag.get(kID, plain(), [] { return Status(Fail("bad --format")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bad --format");
  EXPECT_FALSE(flag.cmd.UsageSilenced());
  EXPECT_TRUE(flag.seen.empty());

  // Without an API key the client is made only when it comes first.
  for (bool first : {true, false}) {
    // Both orders end in the same error and differ in the count: with the client first one client
    // is made, with the key first none.
    Fixture nokey;
    nokey.env->settings.apiKey.clear();
    auto how = plain();
    how.call.order = first ? CallOrder::kClientFirst : CallOrder::kKeyFirst;
    st = nokey.get(kID, how);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), MissingAPIKeyError(nokey.env->settings).message());
    EXPECT_EQ(nokey.clients, first ? 1 : 0);
  }

  // A reply without its record, when the family checks for one.
  Fixture empty;
  // The call itself succeeds but carries a null record, which require_reply turns into an error
  // before the print callback would dereference it.
  empty.answer = [] { return Result<std::unique_ptr<v1::Space>>(nullptr); };
  auto how = plain();
  how.call.require_reply = true;
  st = empty.get(kID, how);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "get space returned an empty response");
}

TEST(RecordRunners, CallFailuresAreWordedByTheFamily) {
  // The flag tells whether the command brings its own wording. By default a not-found status is
  // built from Resource and ResourceID, and another error keeps its text behind "failed to get
  // space". With a CallWording the named code gives the whole line, and an error without a status
  // gets the "unexpected error" prefix.
  const std::vector<std::tuple<bool, Error, std::string>> cases = {
      {false, net::NewCallError(net::CodeNotFound, "gone"),
       "failed to get space: space not found: " + std::string(kID)},
      {false, Error("dial failed"), "failed to get space: dial failed"},
      {true, net::NewCallError(net::CodeNotFound, "gone"), "space not found here"},
      {true, Error("dial failed"), "unexpected error: dial failed"},
  };
  for (const auto& [worded, failure, want] : cases) {
    Fixture f;
    f.answer = [failure] { return Result<std::unique_ptr<v1::Space>>(std::unexpected(failure)); };
    auto how = plain();
    if (worded) {
      how.wording = [](const std::string&) {
        return CallWording{.codes = {{net::CodeNotFound, [](const RPCFailure&) {
                                        return std::string("space not found here");
                                      }}}};
      };
    }
    auto st = f.get(kID, how);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), want);
  }
}

TEST(RecordRunners, DeletePrintsTheDeletedText) {
  Fixture plainText;
  // The {} in the message is replaced by the identifier. The line ending belongs to the message,
  // since none is added.
  ASSERT_TRUE(plainText.del(kID, plain(), {.message = "Space {} deleted successfully\n"}));
  EXPECT_EQ(plainText.out.str(), std::string("Space ") + kID + " deleted successfully\n");

  Fixture quiet;
  // With quiet the message is ignored, and the identifier is printed alone on its line for use in
  // scripts.
  ASSERT_TRUE(quiet.del(kID, plain(), {.message = "Deleted {}\n", .quiet = true}));
  EXPECT_EQ(quiet.out.str(), std::string(kID) + "\n");

  Fixture broken;
  // Puts the stream in a failed state beforehand, so printing the confirmation fails and
  // write_failed becomes the start of the error.
  broken.out.setstate(std::ios::badbit);
  auto st = broken.del(kID, plain(),
                       {.message = "Deleted {}\n", .write_failed = "failed to write confirmation"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to write confirmation: write error");
}

// A page written record by record is the text of the whole page: nested
// messages, lists, maps and times keep their indentation two levels in, and
// a page longer than the blocks it is written in comes out the same.
TEST(PageJSONWriter, WritesTheTextOfTheWholePage) {
  // Builds records that differ in shape: quotes, a newline and a tab that need escaping, a list
  // holding a struct, a timestamp, and a history on every third record.
  auto record = [](int i) {
    v1::Memory m;
    // 15 fixed bytes and one counting byte give the 16 bytes of a UUID. From 256 on the last byte
    // repeats, which does not matter because the two texts are merely compared.
    m.set_memory_id(std::string(15, '\x11') + static_cast<char>(i));
    m.set_content_type(i % 2 ? "text/plain" : "text/x-\"quoted\"\n");
    auto& fields = *m.mutable_metadata()->mutable_fields();
    fields["filename"].set_string_value("notes/" + std::to_string(i) + ".md");
    auto* list = fields["tags"].mutable_list_value();
    list->add_values()->set_number_value(i);
    (*list->add_values()->mutable_struct_value()->mutable_fields())["deep"].set_bool_value(true);
    m.mutable_created_at()->set_seconds(1700000000 + i);
    m.mutable_chunking_config()->mutable_recursive()->set_chunk_size(512);
    if (i % 3 == 0) m.mutable_processing_history()->add_attempts()->set_status_message("x\ty");
    return m;
  };
  // Zero covers the empty list, one a record without a separator, three the separators, and 400 a
  // page that spans several blocks.
  for (int count : {0, 1, 3, 400}) {
    SCOPED_TRACE(count);
    v1::ListMemoriesResponse page;
    for (int i = 0; i < count; ++i) *page.add_memories() = record(i);
    std::ostringstream whole, byRecord;
    ASSERT_TRUE(WritePageJSON(whole, page));
    PageJSONWriter writer(byRecord, "memories");
    for (const auto& m : page.memories()) ASSERT_TRUE(writer.Add(m));
    // Finish closes the document and is needed before comparing; with no records it has to produce
    // the empty page by itself.
    ASSERT_TRUE(writer.Finish());
    EXPECT_EQ(byRecord.str(), whole.str());
  }

  // A failed write ends the document: nothing more is written.
  std::ostringstream failing;
  failing.setstate(std::ios::badbit);
  PageJSONWriter writer(failing, "memories");
  bool added = true;
  // Add may accept records while they are still held in a block, so the loop goes on until the
  // first refusal instead of expecting it at once.
  for (int i = 0; i < 400 && added; ++i) added = writer.Add(record(i));
  EXPECT_FALSE(added);
  // The failure sticks: Finish reports it too and does not pretend the document is complete.
  EXPECT_FALSE(writer.Finish());
}

}  // namespace
}  // namespace velmora::commands::shared
