// A client interface method that a subclass does not override answers as a
// server without the RPC, so a fake overrides only what it answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/memory_service.h"
#include "api/ping_service.h"
#include "api/space_service.h"
#include "base/error.h"
#include "net/context.h"
#include "net/rpc_client.h"

namespace velmora::api {
namespace {

// Answers GetSpace only.
class OneAnswer : public SpaceServiceClient {
 public:
  // Echoes the requested ID, so the test can tell that this override answered and not the base
  // class.
  Result<std::unique_ptr<v1::Space>> GetSpace(const net::Context&,
                                              const v1::GetSpaceRequest& req) override {
    auto s = std::make_unique<v1::Space>();
    s->set_space_id(req.space_id());
    return s;
  }
};

void ExpectUnimplemented(const Error& err, const std::string& procedure) {
  // The message carries the full procedure path, so this also shows that each default method names
  // its own RPC and not a neighbour's.
  EXPECT_EQ(err.message(), "no schema for procedure " + procedure);
  EXPECT_EQ(net::CodeOf(err), net::CodeUnimplemented) << procedure;
}

TEST(ClientInterface, AnUnansweredRPCIsUnimplemented) {
  OneAnswer fake;
  const net::Context ctx;
  v1::GetSpaceRequest get;
  get.set_space_id("id");
  auto got = fake.GetSpace(ctx, get);
  // Asserted rather than expected, because the next check dereferences the result.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)->space_id(), "id");

  auto deleted = fake.DeleteSpace(ctx, {});
  ASSERT_FALSE(deleted);
  ExpectUnimplemented(deleted.error(), "/velmora.v1.SpaceService/DeleteSpace");
  auto moved = fake.TransferSpaceOwnership(ctx, {});
  ASSERT_FALSE(moved);
  ExpectUnimplemented(moved.error(), "/velmora.v1.SpaceService/TransferSpaceOwnership");
}

// The streaming shapes too; a bare interface answers nothing.
TEST(ClientInterface, StreamsOfABareInterfaceAreUnimplemented) {
  // Both interfaces are instantiated directly, which works only while they have no pure virtual
  // methods; that is also what lets a fake leave methods out.
  MemoryServiceClient memory;
  PingServiceClient ping;
  const net::Context ctx;
  auto content = memory.GetMemoryContent(ctx, {});
  // The error comes from the call that opens the stream, so a caller gets no stream object that
  // would fail later on its first read.
  ASSERT_FALSE(content);
  ExpectUnimplemented(content.error(), "/velmora.v1.MemoryService/GetMemoryContent");
  auto events = memory.RetrieveMemory(ctx, {});
  ASSERT_FALSE(events);
  ExpectUnimplemented(events.error(), "/velmora.v1.MemoryService/RetrieveMemory");
  // Ping takes no request here, since its messages are sent on the stream once it is open.
  auto stream = ping.Ping(ctx);
  ASSERT_FALSE(stream);
  ExpectUnimplemented(stream.error(), "/velmora.v1.PingService/Ping");
  auto once = ping.PingOnce(ctx, {});
  ASSERT_FALSE(once);
  ExpectUnimplemented(once.error(), "/velmora.v1.PingService/PingOnce");
}

}  // namespace
}  // namespace velmora::api
