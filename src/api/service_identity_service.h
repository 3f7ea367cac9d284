// The stub of velmora.v1.ServiceIdentityService: service identities.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "velmora/v1/service_identity.pb.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::api {

VELMORA_DECLARE_STUB(ServiceIdentityService)

}  // namespace velmora::api
