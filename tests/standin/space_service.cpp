// velmora.v1.SpaceService: spaces with their attached embedders.
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "standin/scenario.h"
#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/space.pb.h"

namespace velmora::standin {

void RegisterSpaceService(Registry& registry, const ServiceOptions& opts) {
  // No removal field is named, so deleting a space erases its record.
  static auto spaces = Store::For<v1::Space>("space_id");
  Resource res = Standard("SpaceService", "Space", "space_id");
  // Runs inside Store::Create after the id and timestamps are set and before the record is stored,
  // which is why the embedders can copy them from the space here.
  res.prepare = [](const Message& m, Message* r) {
    const auto& req = static_cast<const v1::CreateSpaceRequest&>(m);
    auto* space = static_cast<v1::Space*>(r);
    for (const auto& cfg : req.space_embedders()) {
      v1::SpaceEmbedder* se = space->add_space_embedders();
      se->set_space_id(space->space_id());
      se->set_embedder_id(cfg.embedder_id());
      se->set_default_retrieval_weight(cfg.default_retrieval_weight());
      *se->mutable_created_at() = space->created_at();
      *se->mutable_updated_at() = space->updated_at();
      se->set_created_by_id(Actor());
      se->set_updated_by_id(Actor());
    }
    return grpc::Status::OK;
  };
  AddResource(registry, *spaces, res);
  // Seeds go straight to the store, not through the create handler, so the prepare step above
  // doesn't run for them.
  if (opts.scenario != nullptr) SeedRecords(*spaces, opts.scenario->Seed("spaces"));

  AddUnary<v1::TransferSpaceOwnershipRequest>(
      registry, "SpaceService", "TransferSpaceOwnership", [](const auto& proc, const auto& req) {
        // The change is made on a working copy under the store's lock; an unknown space_id ends as
        // NOT_FOUND without reaching the lambda.
        return Wrap(proc, spaces->Modify(req.space_id(), [&](Message* r) {
          static_cast<v1::Space*>(r)->set_owner_id(req.new_owner_id());
          return grpc::Status::OK;
        }));
      });
}

}  // namespace velmora::standin
