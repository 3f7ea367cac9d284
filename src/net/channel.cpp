// The gRPC channels behind the two client shapes.
#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/os_error.h"
#include "base/thread.h"
#include "net/connection.h"

namespace velmora::net {
namespace {

// gRPC's own log lines (handshake failures and the like) would land on the
// user's standard error; every failure that matters reaches the caller as a
// status instead.
void silenceGRPCLogs() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function([](gpr_log_func_args*) {}); });
}

// Set once the runtime is ready: its resources are checked until then.
std::atomic<bool> gRuntimePrepared{false};

// Readies the RPC runtime before the first channel, once.
//
// The runtime's locks keep a lock-order graph for deadlock reports, whose
// memory comes from a private allocator that aborts the process when the
// address space is exhausted: the graph is not kept.
//
// The runtime lives until the process ends. Its event engine and its library
// state are shut down when the last channel goes, and that shutdown waits for
// worker threads: one that could not be started (a small address space
// limit) is waited for for ever. A channel that is never used holds them
// instead; it is made before the first real one and never freed, and the
// process ends without the runtime's shutdown.
//
// Memory that runs out while that first channel is made is worse: the
// runtime's allocator has no failure road and aborts the process, or the
// runtime unwinds its half-made engine and waits for good for the timer
// thread it never started. While the runtime starts, and while a channel is
// made (which allocates in the same way), an abort therefore ends the command
// as running out of memory does, and each runs under a time limit far beyond
// what it takes (milliseconds).
constexpr unsigned kRuntimeStartLimitSeconds = 15;

void runtimeStartFailed(int) {
  static constexpr char kLine[] = "Error: out of memory\n";
  (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  ::_exit(1);
}

// The two handlers above for as long as it lives.
class RuntimeStartGuard {
 public:
  RuntimeStartGuard() {
    struct sigaction failed = {};
    failed.sa_handler = runtimeStartFailed;
    sigemptyset(&failed.sa_mask);
    abort_ = ::sigaction(SIGABRT, &failed, &beforeAbort_) == 0;
    alarm_ = ::sigaction(SIGALRM, &failed, &beforeAlarm_) == 0;
    if (alarm_) ::alarm(kRuntimeStartLimitSeconds);
  }
  ~RuntimeStartGuard() {
    if (alarm_) {
      ::alarm(0);
      ::sigaction(SIGALRM, &beforeAlarm_, nullptr);
    }
    if (abort_) ::sigaction(SIGABRT, &beforeAbort_, nullptr);
  }
  RuntimeStartGuard(const RuntimeStartGuard&) = delete;
  RuntimeStartGuard& operator=(const RuntimeStartGuard&) = delete;

 private:
  bool abort_ = false, alarm_ = false;
  struct sigaction beforeAbort_ = {}, beforeAlarm_ = {};
};

void prepareRuntime() {
  static std::once_flag once;
  std::call_once(once, [] {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    RuntimeStartGuard guard;
    auto* keeper = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("unix:/dev/null", grpc::InsecureChannelCredentials()));
    (void)keeper;
    gRuntimePrepared.store(true, std::memory_order_release);
  });
}

// What the runtime takes when it starts and the first connection's socket:
// its two pollers with their wake-up descriptors, and the socket.
constexpr int kRuntimeDescriptors = 5;

grpc::ChannelArguments channelArgs() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);  // proxy settings of the environment are ignored
  args.SetMaxReceiveMessageSize(-1);
  // A stream may receive this much ahead of what has been read: large
  // downloads are not held back by the small default flow-control window.
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8 * 1024 * 1024);
  // And never more: the bandwidth-delay probe would grow the window far past
  // it whenever the reader falls behind (a download into a slow file or an
  // unread pipe), and the client would hold what the server sent meanwhile.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  return args;
}

}  // namespace

Status CheckChannelResources() {
  if (gRuntimePrepared.load(std::memory_order_acquire)) return Ok();
  // The runtime ends the process when it cannot have its descriptors.
  int fds[kRuntimeDescriptors];
  int held = 0;
  int err = 0;
  for (; held < kRuntimeDescriptors; ++held) {
    fds[held] = ::eventfd(0, EFD_CLOEXEC);
    if (fds[held] < 0) {
      err = errno;
      break;
    }
  }
  for (int i = 0; i < held; ++i) ::close(fds[i]);
  if (err != 0) return Fail(base::ErrnoText(err));
  // Without one thread of its own the runtime completes no call, and a
  // cancelled call only at its grace period's end.
  std::atomic<pid_t> tid{0};
  auto probe = base::StartThread([&tid] { tid.store(::gettid()); });
  if (!probe) return Fail(probe.error());
  probe->join();
  // The kernel counts the thread against the limit until it has released
  // it, a little after the join: the runtime's first thread waits for that.
  for (int i = 0; i < 1000 && ::syscall(SYS_tgkill, ::getpid(), tid.load(), 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return Ok();
}

HTTPClient::HTTPClient(std::shared_ptr<grpc::Channel> channel, std::string target, std::string mode,
                       std::chrono::nanoseconds timeout)
    : channel_(std::move(channel)),
      target_(std::move(target)),
      mode_(std::move(mode)),
      timeout_(timeout) {}

HTTPClient HTTPClient::WithTimeout(std::chrono::nanoseconds timeout) const {
  HTTPClient copy = *this;
  copy.timeout_ = timeout;
  return copy;
}

HTTPClient BuildHTTP2TLSClient(const std::string& hostPort, const TLSSettings& settings,
                               std::chrono::nanoseconds timeout) {
  silenceGRPCLogs();
  prepareRuntime();
  RuntimeStartGuard guard;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  std::string mode;
  if (settings.verify) {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = settings.rootsPEM;
    creds = grpc::SslCredentials(opts);
    mode = kModeTLSVerified;
  } else {
    grpc::experimental::TlsChannelCredentialsOptions opts;
    opts.set_verify_server_certs(false);
    opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    opts.set_check_call_host(false);
    creds = grpc::experimental::TlsCredentials(opts);
    mode = kModeTLSSelfSigned;
  }
  auto channel = grpc::CreateCustomChannel(hostPort, creds, channelArgs());
  return HTTPClient(std::move(channel), hostPort, mode, timeout);
}

HTTPClient BuildH2CClient(const std::string& hostPort, std::chrono::nanoseconds timeout) {
  silenceGRPCLogs();
  prepareRuntime();
  RuntimeStartGuard guard;
  auto channel =
      grpc::CreateCustomChannel(hostPort, grpc::InsecureChannelCredentials(), channelArgs());
  return HTTPClient(std::move(channel), hostPort, kModePlaintext, timeout);
}

}  // namespace velmora::net
