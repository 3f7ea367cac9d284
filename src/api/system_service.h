// The stub of velmora.v1.SystemService: the server's version and build.
#pragma once

#include <memory>

#include "api/stub.h"
#include "velmora/v1/system.pb.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::api {

VELMORA_DECLARE_STUB(SystemService)

}  // namespace velmora::api
