// The stub of velmora.v1.RerankerService: rerankers.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "velmora/v1/reranker.pb.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::api {

VELMORA_DECLARE_STUB(RerankerService)

}  // namespace velmora::api
