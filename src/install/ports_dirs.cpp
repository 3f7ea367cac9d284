/*
 * Two install steps: one settles which REST and gRPC ports the server will use, the other creates
 * its directories. step_FindPorts looks for a free port from each default upwards and publishes
 * the results through the RESTPort and GRPCPort cells, for steps later in the run to read.
 * step_SetupVelmoraDirs works through the executor and makes a database directory only when the
 * database is local.
 */
#include "host/executor.h"
#include "host/logger.h"
#include "host/probes.h"
#include "install/image_interfaces.h"
#include "install/step.h"
#include "install/steps.h"
#include "net/context.h"

namespace velmora::install {

Status step_FindPorts::Run(Logger& log) {
  log.Info("Scanning for available ports...");
  auto rangeLine = [&](int64_t from) {
    log.Error(
        "All ports in range {}-{} are in use. Free up a port or check for stale containers with "
        "'docker ps'.",
        from, from + 999);
  };
  auto rest = host::FindAvailablePort(static_cast<int>(DefaultRESTPort));
  if (!rest) {
    log.Error("No available REST port starting from {}", DefaultRESTPort);
    rangeLine(DefaultRESTPort);
    return WrapErr(fmt::format("no available REST port starting from {}", DefaultRESTPort),
                   rest.error());
  }
  *RESTPort = *rest;
  // RESTPort is already set at this point, so a failure from here on leaves it filled and GRPCPort
  // untouched.
  auto grpc = host::FindAvailablePort(static_cast<int>(DefaultGRPCPort));
  if (!grpc) {
    log.Error("No available gRPC port starting from {}", DefaultGRPCPort);
    rangeLine(DefaultGRPCPort);
    return WrapErr(fmt::format("no available gRPC port starting from {}", DefaultGRPCPort),
                   grpc.error());
  }
  // The second search does not know the first result. If the defaults were 8080 and 8081 and 8080
  // was taken, both would yield 8081; the retry then starts at 8082.
  if (*grpc == *rest) {
    grpc = host::FindAvailablePort(*rest + 1);
    if (!grpc) {
      log.Error("No available gRPC port (collision with REST port {})", *rest);
      return WrapErr(fmt::format("no available gRPC port after collision with REST port {}", *rest),
                     grpc.error());
    }
  }
  *GRPCPort = *grpc;
  if (*rest != DefaultRESTPort || *grpc != DefaultGRPCPort) {
    log.Info("Default ports in use, using REST={}, gRPC={}", *rest, *grpc);
  }
  log.Success("Ports resolved: REST={}, gRPC={}", *rest, *grpc);
  return Ok();
}

Status step_SetupVelmoraDirs::Run(Logger& log) {
  // A step built without an executor gets a default one.
  auto ex = host::ExecutorOrDefault(ex_, false, {}, net::Context());
  log.Info("Setting up Velmora directory: {}", VelmoraDir);
  if (auto st = ex->MkdirAll(&log, VelmoraDir, 0755); !st) {
    log.Error("Failed to create directory {}: {}", VelmoraDir, st.error().message());
    return WrapErr("failed to create directory " + VelmoraDir, st.error());
  }
  // What MkdirAll made is the caller's already; what was there (the home
  // included) keeps its owner.
  if (UseRemoteDB) {
    log.Info("Skipping local database directory (using remote database)");
  } else {
    std::string pg = VelmoraDir + "/data/pgdata";
    if (auto st = ex->MkdirAll(&log, pg, 0755); !st) {
      log.Error("Failed to create pgdata directory {}: {}", pg, st.error().message());
      return WrapErr("failed to create pgdata directory " + pg, st.error());
    }
    log.Info("Created local database directory: {}", pg);
  }
  log.Success("Successfully created Velmora directories");
  return Ok();
}

}  // namespace velmora::install
