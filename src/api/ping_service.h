// The stub of velmora.v1.PingService: the ping stream and single pings.
#pragma once

#include <memory>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/ping.pb.h"

namespace velmora::api {

VELMORA_DECLARE_STUB(PingService)

}  // namespace velmora::api
