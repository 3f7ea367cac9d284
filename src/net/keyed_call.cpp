/*
 * Builds the default error for an empty reply, naming the operation.
 */
#include "net/keyed_call.h"

#include <fmt/format.h>

namespace velmora::net {

Error EmptyResponseError(std::string_view operation) {
  return Error(fmt::format("{} returned an empty response", operation));
}

}  // namespace velmora::net
