// velmora.v1.RerankerService: registered models; credentials come back only when a
// get asks for them.
#include "standin/scenario.h"
#include "standin/server.h"
#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/reranker.pb.h"

namespace velmora::standin {

void RegisterRerankerService(Registry& registry, const ServiceOptions& opts) {
  static auto records = Store::For<v1::Reranker>("reranker_id");
  Resource res = Standard("RerankerService", "Reranker", "reranker_id");
  res.present = HideCredentialsUnlessAsked;
  AddResource(registry, *records, res);
  if (opts.scenario != nullptr) SeedRecords(*records, opts.scenario->Seed("rerankers"));
}

}  // namespace velmora::standin
