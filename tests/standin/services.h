// The services the stand-in answers, one Register function per service.
#pragma once

#include <string>

#include "standin/server.h"

namespace velmora::standin {

struct ServiceOptions {
  std::string serverVersion;  // what GetServerInfo reports
};

// velmora.v1.SystemService (system_service.cpp).
void RegisterSystemService(Registry& registry, const ServiceOptions& opts);

}  // namespace velmora::standin
