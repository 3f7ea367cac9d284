// The stub of velmora.v1.ApiKeyService: API keys.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "velmora/v1/apikey.pb.h"

namespace velmora::api {

VELMORA_DECLARE_STUB(ApiKeyService)

}  // namespace velmora::api
