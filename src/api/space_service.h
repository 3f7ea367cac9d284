// The stub of velmora.v1.SpaceService: spaces.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "velmora/v1/space.pb.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::api {

VELMORA_DECLARE_STUB(SpaceService)

}  // namespace velmora::api
