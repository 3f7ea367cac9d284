// velmora-standin: an in-memory stand-in for the Velmora server on loopback.
//
//   velmora-standin --listen 127.0.0.1:0 --port-file F [--tls none|self-signed]
//                   [--cert-out F] [--prefix /path] [--scenario F] [--record F]
//                   [--server-version V] [--memory-fault F] [--synth-memory UUID:BYTES]
//                   [--memories F] [--readyz-port N] [--batch-processing SETTINGS]
//
// Writes the chosen port to the port file once it accepts calls; stops on
// SIGTERM or SIGINT.
#include <malloc.h>

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/registry.h"
#include "standin/memory_store.h"
#include "standin/readyz.h"
#include "standin/recorder.h"
#include "standin/scenario.h"
#include "standin/server.h"
#include "standin/services.h"
#include "standin/tls.h"

namespace {

struct Flags {
  std::string listen = "127.0.0.1:0";
  std::string portFile;
  std::string tls = "none";
  std::string certOut;
  std::string prefix;
  std::string scenario;
  std::string record;
  std::string serverVersion;
  std::string memoryFault;
  std::string batchProcessing;
  std::vector<std::string> syntheticMemories;
  std::string seedMemories;
  std::string readyzPort;
};

int usage(const std::string& why) {
  std::fprintf(stderr, "velmora-standin: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: velmora-standin --listen HOST:PORT --port-file F [--tls none|self-signed] "
               "[--cert-out F] [--prefix /path] [--scenario F] [--record F] "
               "[--server-version V]\n");
  return 2;
}

bool writeAtomically(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << content;
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The schema is built here, on the main thread, before the server's threads
  // look anything up in it.
  velmora::api::EnsureSchemaRegistered();
  // Replies of a large download are cut in 1 MiB frames; keep such buffers on
  // the heap instead of mapping and unmapping (and faulting in) each one.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--listen")
      ok = value(&f.listen);
    else if (a == "--port-file")
      ok = value(&f.portFile);
    else if (a == "--tls")
      ok = value(&f.tls);
    else if (a == "--cert-out")
      ok = value(&f.certOut);
    else if (a == "--prefix")
      ok = value(&f.prefix);
    else if (a == "--scenario")
      ok = value(&f.scenario);
    else if (a == "--record")
      ok = value(&f.record);
    else if (a == "--server-version")
      ok = value(&f.serverVersion);
    else if (a == "--memory-fault")
      ok = value(&f.memoryFault);
    else if (a == "--batch-processing")
      ok = value(&f.batchProcessing);
    else if (a == "--synth-memory")
      ok = value(&f.syntheticMemories.emplace_back());
    else if (a == "--memories")
      ok = value(&f.seedMemories);
    else if (a == "--readyz-port")
      ok = value(&f.readyzPort);
    else
      return usage("unknown argument " + a);
    if (!ok) return usage("missing value for " + a);
  }
  if (f.tls != "none" && f.tls != "self-signed") return usage("--tls takes none or self-signed");
  while (f.prefix.ends_with('/')) f.prefix.pop_back();
  if (!f.prefix.empty() && !f.prefix.starts_with('/')) f.prefix = "/" + f.prefix;

  // Every thread gRPC starts inherits this mask; the main thread takes the
  // stop signals with sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  velmora::standin::Scenario scenario;
  if (!f.scenario.empty()) {
    auto s = velmora::standin::Scenario::Load(f.scenario);
    if (!s) return usage(s.error().message());
    scenario = std::move(*s);
  }
  velmora::standin::Recorder recorder;
  if (!recorder.Open(f.record)) return usage("cannot open record file " + f.record);

  velmora::standin::Registry registry;
  velmora::standin::ServiceOptions svcOpts;
  svcOpts.serverVersion = !f.serverVersion.empty() ? f.serverVersion : scenario.serverVersion();
  svcOpts.scenario = &scenario;
  velmora::standin::RegisterSystemService(registry, svcOpts);
  static velmora::standin::MemoryStore memories;
  if (std::string why; !velmora::standin::ValidBatchProcessing(f.batchProcessing, &why)) {
    return usage(why);
  }
  velmora::standin::RegisterMemoryService(
      registry, memories, {.contentFault = f.memoryFault, .batchProcessing = f.batchProcessing});
  velmora::standin::RegisterMemoryQueryService(registry, memories);
  velmora::standin::RegisterOcrService(registry);
  if (std::string why; !f.seedMemories.empty() &&
                       !velmora::standin::LoadSeedMemories(memories, f.seedMemories, &why)) {
    return usage(why);
  }
  for (const auto& spec : f.syntheticMemories) {
    if (!velmora::standin::AddSyntheticMemory(memories, spec)) {
      return usage("--synth-memory takes UUID:BYTES");
    }
  }
  velmora::standin::RegisterSpaceService(registry, svcOpts);
  velmora::standin::RegisterEmbedderService(registry, svcOpts);
  velmora::standin::RegisterRerankerService(registry, svcOpts);
  velmora::standin::RegisterLLMService(registry, svcOpts);
  velmora::standin::RegisterDecisionModelService(registry, svcOpts);
  velmora::standin::RegisterExtensionService(registry, svcOpts);
  velmora::standin::RegisterUserService(registry, svcOpts);
  velmora::standin::RegisterServiceIdentityService(registry, svcOpts);
  velmora::standin::RegisterApiKeyService(registry, svcOpts);
  velmora::standin::RegisterAccessPolicyService(registry, svcOpts);
  velmora::standin::RegisterAdminService(registry, svcOpts);
  velmora::standin::RegisterPingService(registry, svcOpts);
  velmora::standin::RegisterHealthService(registry);

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (f.tls == "self-signed") {
    auto pair = velmora::standin::MakeSelfSigned();
    if (!pair) return usage(pair.error().message());
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back({pair->keyPEM, pair->certPEM});
    creds = grpc::SslServerCredentials(opts);
    if (!f.certOut.empty() && !writeAtomically(f.certOut, pair->certPEM)) {
      return usage("cannot write " + f.certOut);
    }
  }

  velmora::standin::Dispatcher dispatcher({f.prefix, &scenario, &recorder, &registry});
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(f.listen, creds, &port);
  builder.RegisterCallbackGenericService(&dispatcher);
  builder.SetMaxReceiveMessageSize(-1);
  // Large uploads are not held back by the small default flow-control window.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8 * 1024 * 1024);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "velmora-standin: cannot listen on %s\n", f.listen.c_str());
    return 1;
  }
  if (std::string why; !f.readyzPort.empty() &&
                       !velmora::standin::StartReadyz(std::atoi(f.readyzPort.c_str()), &why)) {
    std::fprintf(stderr, "velmora-standin: %s\n", why.c_str());
    return 1;
  }
  if (!f.portFile.empty() && !writeAtomically(f.portFile, std::to_string(port) + "\n")) {
    std::fprintf(stderr, "velmora-standin: cannot write %s\n", f.portFile.c_str());
    return 1;
  }
  std::fprintf(stderr, "velmora-standin: listening on port %d\n", port);
  std::fflush(stderr);

  int sig = 0;
  sigwait(&stop, &sig);
  // Records are flushed line by line; calls still held by a scripted delay
  // would keep an orderly shutdown waiting, so the stand-in just ends.
  std::fflush(nullptr);
  std::_Exit(0);
}
