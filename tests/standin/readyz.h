// A plain HTTP listener beside the gRPC server that answers GET /readyz with
// 200 (and anything else with 404), as a local installation's REST port does.
#pragma once

#include <string>

namespace velmora::standin {

// Listens on 127.0.0.1:port on a thread of its own; false (with why) when
// the port cannot be bound.
bool StartReadyz(int port, std::string* why);

}  // namespace velmora::standin
