// rpc_probe: connects through the process-wide connection and calls
// SystemService.GetServerInfo through the call layer, as a command would.
//
//   rpc_probe --server ADDR [--api-key K] [--timeout-ms N] [--retries N]
//             [--operation TEXT] [--cancellable]
//
// Prints "mode: M", "address: A" and "version: V" on standard output; on
// failure "Error: <text>" on standard error and exit status 1.
// --cancellable installs the signal cancellation, so that a SIGINT the
// caller sends ends the call as it ends a command's.
#include <chrono>
#include <iostream>
#include <string>

#include "api/system_service.h"
#include "base/environ.h"
#include "base/error.h"
#include "net/call.h"
#include "net/connection.h"
#include "net/context.h"
#include "net/rpc_client.h"

int main(int argc, char** argv) {
  using namespace velmora;
  std::string server, apiKey;
  long timeoutMs = 30000;
  int retries = 0;
  bool cancellable = false;
  std::string operation = "get server info";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cancellable") {
      cancellable = true;
      continue;
    }
    if (i + 1 == argc) {
      std::cerr << "rpc_probe: " << a << " needs a value\n";
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--server") {
      server = v;
    } else if (a == "--api-key") {
      apiKey = v;
    } else if (a == "--timeout-ms") {
      timeoutMs = std::stol(v);
    } else if (a == "--retries") {
      retries = std::stoi(v);
    } else if (a == "--operation") {
      operation = v;
    } else {
      std::cerr << "rpc_probe: unknown argument " << a << "\n";
      return 2;
    }
  }

  net::Context ctx;
  if (cancellable) {
    if (auto watching = net::InstallSignalCancellation(); !watching) {
      std::cerr << "Error: " << watching.error().message() << "\n";
      return 1;
    }
    ctx = net::ProcessContext();
  }

  auto conn = net::createHTTPClientWithTimeout(server, std::chrono::milliseconds(timeoutMs),
                                               {.lookupEnv = base::ProcessEnv});
  if (!conn) {
    std::cerr << conn.error().message() << "\n";
    return 1;
  }
  std::cout << "mode: " << conn->Mode << "\naddress: " << conn->Address << "\n" << std::flush;

  auto client = api::NewSystemServiceClient(net::NewGRPCClient(*conn));
  if (apiKey.empty()) {
    std::cerr << "Error: API key is required\n";
    return 1;
  }
  const net::Context authed = net::WithAPIKeyHeader(ctx, apiKey);
  net::Options opts;
  opts.Operation = operation;
  opts.MaxRateLimitRetries = retries;
  auto reply = net::Invoke(
      authed,
      [&](const net::Context& c) { return client->GetServerInfo(c, v1::GetServerInfoRequest()); },
      opts);
  if (!reply) {
    std::cerr << "Error: " << reply.error().message() << "\n";
    return 1;
  }
  std::cout << "version: " << (*reply)->version() << "\n";
  return 0;
}
