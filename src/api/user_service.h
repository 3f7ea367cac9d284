// The stub of velmora.v1.UserService: users, enrollments and the system's initialisation.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "velmora/v1/user.pb.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::api {

VELMORA_DECLARE_STUB(UserService)

}  // namespace velmora::api
