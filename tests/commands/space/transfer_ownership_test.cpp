// `space transfer-ownership` run in-process against a fake call.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/space_service.h"
#include "base/error.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "commands/families.h"
#include "env/env.h"
#include "net/context.h"
#include "net/rpc_client.h"

namespace velmora::commands {
namespace {

// Both IDs must stay valid lowercase UUID text: Moved dereferences their parsed bytes without a
// check, and the tests compare the command's output with these exact strings.
constexpr const char* kSpace = "0b9e4c1e-8f3a-4a51-9d61-2f8e1d3c4b5a";
constexpr const char* kOwner = "5f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

// A space service that answers only TransferSpaceOwnership, through answer.
class FakeSpaces : public api::SpaceServiceClient {
 public:
  explicit FakeSpaces(std::function<Result<std::unique_ptr<v1::TransferSpaceOwnershipResponse>>(
                          const v1::TransferSpaceOwnershipRequest&)>
                          transfer)
      : transfer_(std::move(transfer)) {}
  Result<std::unique_ptr<v1::TransferSpaceOwnershipResponse>> TransferSpaceOwnership(
      const net::Context&, const v1::TransferSpaceOwnershipRequest& req) override {
    // The context is ignored and the request goes straight to the stored function, so a test sees
    // exactly the request the command built.
    return transfer_(req);
  }

 private:
  std::function<Result<std::unique_ptr<v1::TransferSpaceOwnershipResponse>>(
      const v1::TransferSpaceOwnershipRequest&)>
      transfer_;
};

// One TransferRun can serve several Execs in a test. calls keeps adding up across them and last
// holds the latest request, while out, err and ok are overwritten each time.
struct TransferRun {
  int calls = 0;
  v1::TransferSpaceOwnershipRequest last;
  // Has to be set before an Exec that reaches the service, since calling an empty std::function
  // throws. It is looked up at the moment of the call, so a test can swap it between Execs.
  std::function<Result<std::unique_ptr<v1::TransferSpaceOwnershipResponse>>()> answer;
  std::string out, err;
  bool ok = false;

  // Builds a new environment and command tree for each run, so flags parsed in one Exec cannot
  // carry over into the next. The fake client writes its count and request back into this object.
  void Exec(std::vector<std::string> args) {
    auto env = std::make_shared<env::Env>();
    env->settings.apiKey = "test-key";
    env->SetClient<api::SpaceServiceClient>([this] {
      return std::make_unique<FakeSpaces>([this](const v1::TransferSpaceOwnershipRequest& req) {
        ++calls;
        last = req;
        return answer();
      });
    });
    cli::Command root(cli::Command::Spec{.use = "space"});
    env::Attach(root, env);
    root.AddCommand(newTransferSpaceOwnershipCommand());
    // The streams last only for this call, so their text is copied into out and err once Execute
    // has returned.
    std::ostringstream o, e;
    std::istringstream in;
    root.SetStreams({&in, &o, &e});
    // The subcommand's name is put in front here, so tests pass only what follows it on the
    // command line.
    args.insert(args.begin(), "transfer-ownership");
    auto outcome = root.Execute(args);
    ok = outcome.status.has_value();
    out = o.str();
    err = e.str();
    // The failure comes back in the status and is appended after what the command wrote itself.
    // Any usage text therefore comes before the "Error: " line in err.
    if (!ok) err += "Error: " + outcome.status.error().message() + "\n";
  }
};

// Returns a new response on each call because the unique_ptr passes to the caller. The IDs are set
// as bytes, as the message carries them, and the command has to turn them back into text.
std::unique_ptr<v1::TransferSpaceOwnershipResponse> Moved() {
  auto resp = std::make_unique<v1::TransferSpaceOwnershipResponse>();
  resp->mutable_space()->set_space_id(*base::uuidStringToBytes(kSpace));
  resp->mutable_space()->set_name("docs");
  resp->mutable_space()->set_owner_id(*base::uuidStringToBytes(kOwner));
  return resp;
}

TEST(TransferSpaceOwnership, RendersEachFormat) {
  TransferRun r;
  r.answer = [] { return Moved(); };
  // The spaces and capitals around "compact" show that the format name is trimmed and matched
  // without regard to case.
  r.Exec({kSpace, "--new-owner", kOwner, "-f", " COMPACT "});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, std::string(kSpace) + "\tdocs\t" + kOwner + "\n");
  EXPECT_EQ(base::formatUUID(r.last.new_owner_id()), kOwner);

  r.Exec({kSpace, "--new-owner", kOwner, "--format", "quiet"});
  EXPECT_EQ(r.out, std::string(kSpace) + "\n");
  // With no format flag the output is JSON, recognised here by its "ownerID" key.
  r.Exec({kSpace, "--new-owner", kOwner});
  EXPECT_NE(r.out.find("\"ownerID\": \"" + std::string(kOwner) + "\""), std::string::npos) << r.out;
}

TEST(TransferSpaceOwnership, ChecksInputBeforeCalling) {
  TransferRun r;
  r.answer = [] { return Moved(); };
  // Both IDs are malformed, yet only the space ID is reported: the check stops at the first bad
  // value, and the space comes before the owner.
  r.Exec({"bad-space", "--new-owner", "bad-owner"});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.err.find("Error: invalid space ID: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("invalid new owner"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Usage:"), std::string::npos);  // usage before the local errors

  r.Exec({kSpace, "--new-owner", kOwner, "-f", "table"});
  EXPECT_NE(r.err.find("Error: unsupported format 'table': expected json, compact, quiet\n"),
            std::string::npos)
      << r.err;
  r.Exec({kSpace, kSpace, "--new-owner", kOwner});
  EXPECT_NE(r.err.find("accepts 1 arg(s), received 2"), std::string::npos) << r.err;
  // Holds for all three Execs above, since calls is not reset between them.
  EXPECT_EQ(r.calls, 0);
}

// A permission refusal replaces the server's text "x" with fixed wording. A not-found reply keeps
// the server's text, trimmed, unless it is blank as in "  ", when the fixed wording is used.
TEST(TransferSpaceOwnership, ServerRefusalsHaveTheirOwnWords) {
  TransferRun r;
  struct Case {
    int code;
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {net::CodePermissionDenied, "x",
       "Error: you don't have constitutional authority to transfer ownership of this space\n"},
      {net::CodeNotFound, "  ", "Error: space or new owner principal not found\n"},
      {net::CodeNotFound, " principal 42 is gone ", "Error: principal 42 is gone\n"},
  };
  for (const auto& c : cases) {
    // Captures the loop's c by reference, which holds because Exec runs the function before the
    // iteration ends.
    r.answer = [&] {
      return Result<std::unique_ptr<v1::TransferSpaceOwnershipResponse>>(
          std::unexpected(net::NewCallError(c.code, c.message)));
    };
    r.Exec({kSpace, "--new-owner", kOwner});
    EXPECT_EQ(r.err, c.want);
    // A refusal from the server is no mistake in the command line, so no usage text is printed,
    // unlike for the local errors.
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos);
  }
  // The call succeeds but the message has no space set, which the command must turn into an error
  // instead of printing blank fields.
  r.answer = [] { return std::make_unique<v1::TransferSpaceOwnershipResponse>(); };
  r.Exec({kSpace, "--new-owner", kOwner});
  EXPECT_EQ(r.err, "Error: transfer space ownership returned an empty response\n");

  // A rate-limited reply is not retried.
  int before = r.calls;
  r.answer = [] {
    return Result<std::unique_ptr<v1::TransferSpaceOwnershipResponse>>(
        std::unexpected(net::NewCallError(net::CodeResourceExhausted, "slow")));
  };
  r.Exec({kSpace, "--new-owner", kOwner});
  // calls already counts the earlier runs of this test, so only the difference matters; a single
  // retry would give before + 2.
  EXPECT_EQ(r.calls, before + 1);
  EXPECT_FALSE(r.ok);
}

}  // namespace
}  // namespace velmora::commands
