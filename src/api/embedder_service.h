// The stub of velmora.v1.EmbedderService: embedders.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/embedder.pb.h"

namespace velmora::api {

VELMORA_DECLARE_STUB(EmbedderService)

}  // namespace velmora::api
