// The stub of velmora.v1.PingService: the ping stream and single pings.
#pragma once

#include <memory>

#include "api/stub.h"
#include "velmora/v1/ping.pb.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::api {

VELMORA_DECLARE_STUB(PingService)

}  // namespace velmora::api
