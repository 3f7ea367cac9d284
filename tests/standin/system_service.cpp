// velmora.v1.SystemService: the server's version, taken from the options.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "standin/server.h"
#include "standin/services.h"
#include "velmora/v1/system.pb.h"

namespace velmora::standin {
namespace {

// "v1.4.2-rc1" -> 1, 4, 2; missing parts stay 0.
void splitVersion(const std::string& version, v1::GetServerInfoResponse* out) {
  // A view over the caller's string: dropping the prefix and each parsed part only moves its
  // start, so nothing is copied.
  std::string_view v = version;
  if (v.starts_with('v')) v.remove_prefix(1);
  uint32_t parts[3] = {0, 0, 0};
  // Stops after three parts or at the first part not followed by a dot, leaving the rest 0: "2.7"
  // gives 2, 7, 0, and "1.x.3" gives 1, 0, 0 because "x.3" has no digits and no dot to go on from.
  for (int i = 0; i < 3 && !v.empty(); ++i) {
    uint32_t n = 0;
    size_t used = 0;
    while (used < v.size() && v[used] >= '0' && v[used] <= '9') {
      n = n * 10 + static_cast<uint32_t>(v[used] - '0');
      ++used;
    }
    parts[i] = n;
    v.remove_prefix(used);
    if (!v.starts_with('.')) break;
    v.remove_prefix(1);
  }
  out->set_major(parts[0]);
  out->set_minor(parts[1]);
  out->set_patch(parts[2]);
}

}  // namespace

void RegisterSystemService(Registry& registry, const ServiceOptions& opts) {
  std::string version = opts.serverVersion.empty() ? "1.4.0" : opts.serverVersion;
  // The handler captures its own copy of version, so it does not depend on opts outliving the
  // registration.
  registry.Add("/velmora.v1.SystemService/GetServerInfo", [version](const Call&, const Requests&) {
    v1::GetServerInfoResponse resp;
    resp.set_version(version);
    splitVersion(version, &resp);
    resp.set_git_commit("0000000");
    Reply reply;
    reply.messages.push_back(Own(std::move(resp)));
    return reply;
  });
}

}  // namespace velmora::standin
