// velmora.v1.EmbedderService: registered models; credentials come back only when a
// get asks for them.
#include "standin/scenario.h"
#include "standin/server.h"
#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/embedder.pb.h"

namespace velmora::standin {

void RegisterEmbedderService(Registry& registry, const ServiceOptions& opts) {
  static auto records = Store::For<v1::Embedder>("embedder_id");
  Resource res = Standard("EmbedderService", "Embedder", "embedder_id");
  res.present = HideCredentialsUnlessAsked;
  AddResource(registry, *records, res);
  if (opts.scenario != nullptr) SeedRecords(*records, opts.scenario->Seed("embedders"));
}

}  // namespace velmora::standin
