// The call descriptions and the stubs of every service, from api/rpcs.def.
#include "api/services.h"

namespace velmora::api {

VELMORA_DEFINE_STUB(AccessPolicyService)
VELMORA_DEFINE_STUB(AdminService)
VELMORA_DEFINE_STUB(ApiKeyService)
VELMORA_DEFINE_STUB(DecisionModelService)
VELMORA_DEFINE_STUB(EmbedderService)
VELMORA_DEFINE_STUB(ExtensionService)
VELMORA_DEFINE_STUB(LLMService)
VELMORA_DEFINE_STUB(MemoryService)
VELMORA_DEFINE_STUB(OcrService)
VELMORA_DEFINE_STUB(PingService)
VELMORA_DEFINE_STUB(RerankerService)
VELMORA_DEFINE_STUB(ServiceIdentityService)
VELMORA_DEFINE_STUB(SpaceService)
VELMORA_DEFINE_STUB(SystemService)
VELMORA_DEFINE_STUB(UserService)

}  // namespace velmora::api
