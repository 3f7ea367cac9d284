// The stub of velmora.v1.DecisionModelService: decision models and decisions.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "velmora/v1/decision_model.pb.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::api {

VELMORA_DECLARE_STUB(DecisionModelService)

}  // namespace velmora::api
