// The stub of velmora.v1.MemoryService: memories, their content and page images, retrieval.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "velmora/v1/memory.pb.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::api {

VELMORA_DECLARE_STUB(MemoryService)

}  // namespace velmora::api
