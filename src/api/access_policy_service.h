// The stub of velmora.v1.AccessPolicyService: authorization checks, grants and role assignments.
#pragma once

#include <memory>

#include "api/stub.h"
#include "velmora/v1/access_policy.pb.h"

namespace velmora::api {

VELMORA_DECLARE_STUB(AccessPolicyService)

}  // namespace velmora::api
