// The stub of velmora.v1.AdminService: drain, job purges, the instance and retrieve-log policies.
#pragma once

#include <memory>

#include "api/stub.h"
#include "velmora/v1/admin.pb.h"

namespace velmora::api {

VELMORA_DECLARE_STUB(AdminService)

}  // namespace velmora::api
