// The stub of velmora.v1.MemoryService: memories, their content and page images, retrieval.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/memory.pb.h"

namespace velmora::api {

VELMORA_DECLARE_STUB(MemoryService)

}  // namespace velmora::api
