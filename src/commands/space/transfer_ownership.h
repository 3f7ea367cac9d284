// `space transfer-ownership`: the replaceable call it makes.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "net/context.h"
#include "velmora/v1/space.pb.h"

namespace velmora::commands {

using TransferSpaceOwnershipInvoker =
    std::function<Result<std::unique_ptr<v1::TransferSpaceOwnershipResponse>>(
        const net::Context&, const v1::TransferSpaceOwnershipRequest&)>;

// The TransferSpaceOwnership call over the shared connection by default.
extern std::function<TransferSpaceOwnershipInvoker()> transferSpaceOwnershipInvokerFactory;

}  // namespace velmora::commands
