// The stub of velmora.v1.OcrService: text recognition of documents.
#pragma once

#include <memory>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/ocr.pb.h"

namespace velmora::api {

VELMORA_DECLARE_STUB(OcrService)

}  // namespace velmora::api
