// rpc_probe: connects through the process-wide connection and calls
// SystemService.GetServerInfo through the call layer, as a command would.
//
//   rpc_probe --server ADDR [--api-key K] [--timeout-ms N] [--retries N]
//             [--operation TEXT] [--cancel-after-ms N]
//
// Prints "mode: M", "address: A" and "version: V" on standard output; on
// failure "Error: <text>" on standard error and exit status 1.
// --cancel-after-ms installs the signal cancellation and sends the process
// SIGINT after N milliseconds.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "api/system_service.h"
#include "net/call.h"
#include "net/connection.h"

int main(int argc, char** argv) {
  using namespace velmora;
  std::string server, apiKey;
  long timeoutMs = 30000;
  int retries = 0;
  long cancelAfterMs = -1;
  std::string operation = "get server info";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    std::string v = argv[i + 1];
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
    } else if (a == "--cancel-after-ms") {
      cancelAfterMs = std::stol(v);
    } else {
      std::cerr << "rpc_probe: unknown argument " << a << "\n";
      return 2;
    }
  }

  net::Context ctx;
  if (cancelAfterMs >= 0) {
    net::InstallSignalCancellation();
    ctx = net::ProcessContext();
    std::thread([cancelAfterMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfterMs));
      kill(getpid(), SIGINT);
    }).detach();
  }

  auto conn = net::createHTTPClientWithTimeout(server, std::chrono::milliseconds(timeoutMs),
                                               {.lookupEnv = base::ProcessEnv});
  if (!conn) {
    std::cerr << conn.error().message() << "\n";
    return 1;
  }
  std::cout << "mode: " << conn->Mode << "\naddress: " << conn->Address << "\n" << std::flush;

  auto client = api::NewSystemServiceClient(net::NewGRPCClient(*conn));
  auto authed = net::addAuthHeader(ctx, apiKey, base::ProcessEnv);
  if (!authed) {
    std::cerr << "Error: " << authed.error().message() << "\n";
    return 1;
  }
  net::Options opts;
  opts.Operation = operation;
  opts.MaxRateLimitRetries = retries;
  auto reply = net::Invoke(
      *authed,
      [&](const net::Context& c) { return client->GetServerInfo(c, v1::GetServerInfoRequest()); },
      opts);
  if (!reply) {
    std::cerr << "Error: " << reply.error().message() << "\n";
    return 1;
  }
  std::cout << "version: " << (*reply)->version() << "\n";
  return 0;
}
