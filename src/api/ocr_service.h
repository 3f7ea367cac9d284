// The stub of velmora.v1.OcrService: text recognition of documents.
#pragma once

#include <memory>

#include "api/stub.h"
#include "velmora/v1/ocr.pb.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::api {

VELMORA_DECLARE_STUB(OcrService)

}  // namespace velmora::api
