// The server connection: address normalisation, the probing step that finds
// out whether the server speaks verified TLS, TLS with a certificate that does
// not verify, or only plaintext HTTP/2, and the connection an environment
// keeps for every request of its command.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/environ.h"
#include "base/error.h"

namespace grpc {
class Channel;
}

namespace velmora::net {

// How the connection reaches the server.
inline constexpr const char* kModeTLSVerified = "tls-verified";
inline constexpr const char* kModeTLSSelfSigned = "tls-self-signed";
inline constexpr const char* kModePlaintext = "plaintext";

// The client every request is sent with: a channel in the mode found and the
// whole-request time limit, which becomes each call's deadline. Copies share
// the channel (and its connections).
class HTTPClient {
 public:
  HTTPClient() = default;
  HTTPClient(std::shared_ptr<grpc::Channel> channel, std::string target, std::string mode,
             std::chrono::nanoseconds timeout);

  explicit operator bool() const { return channel_ != nullptr; }
  // The whole-request time limit; zero means none.
  std::chrono::nanoseconds Timeout() const { return timeout_; }
  // A copy over the same channel with another limit (zero: none).
  HTTPClient WithTimeout(std::chrono::nanoseconds timeout) const;
  // host:port dialled.
  const std::string& Target() const { return target_; }
  const std::string& Mode() const { return mode_; }
  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string target_;
  std::string mode_;
  std::chrono::nanoseconds timeout_{0};
};

// The outcome of a successful connection step.
struct ConnectionResult {
  HTTPClient Client;
  // Normalised: scheme, host, explicit port, then any path and query of the
  // input; the scheme is "http" when the mode is "plaintext".
  std::string Address;
  std::string Mode;
};

// TLS settings of a probe or transport.
struct TLSSettings {
  std::string serverName;  // the host without port and brackets
  bool verify = true;      // certificate and host-name verification
  std::string rootsPEM;    // trust store used when verify is set
};

// The two client shapes, with the time limit as whole-request limit. Neither
// uses a proxy; received messages have no size limit.
// HTTP/2 over TLS with the given settings (the protocol agreed by ALPN).
HTTPClient BuildHTTP2TLSClient(const std::string& hostPort, const TLSSettings& settings,
                               std::chrono::nanoseconds timeout);
// HTTP/2 over plain TCP with prior knowledge.
HTTPClient BuildH2CClient(const std::string& hostPort, std::chrono::nanoseconds timeout);

// Whether the process can start the RPC runtime, which ends the process when
// it cannot have its descriptors and completes no call without a thread of
// its own: "too many open files", or "failed to start worker: <reason>". Ok
// at once when the runtime is running already.
Status CheckChannelResources();

// Normalises a server address: "https://" in front when it has neither
// "http://" nor "https://" (in any letter case; the scheme is written in
// lower case), the default port added (80/443). A host that still holds
// "://" (a second scheme, or one other than these two) is refused.
Result<std::string> NormalizeAddress(std::string_view address);

// The address read as the connection reads it: normalised and parsed, or
// the connection's error ("invalid server address "...": <why>"). Commands
// that store an address check it with this before keeping it.
Status CheckServerAddress(std::string_view address);

// The host of a host[:port] without port and without IPv6 brackets.
std::string ServerNameFromHost(std::string_view host);

// Opens a TCP connection to hostPort and completes a TLS handshake within the
// time limit; the connection is closed at once.
Status ProbeTLS(const std::string& hostPort, const TLSSettings& settings,
                std::chrono::nanoseconds timeout);
// Opens a TCP connection within the time limit and closes it at once.
Status ProbePlain(const std::string& hostPort, std::chrono::nanoseconds timeout);

using TLSProbeFunc = std::function<Status(const std::string& hostPort, const TLSSettings& settings,
                                          std::chrono::nanoseconds timeout)>;
using PlainProbeFunc =
    std::function<Status(const std::string& hostPort, std::chrono::nanoseconds timeout)>;

// The probing connection step with the given probes: verified TLS, then TLS
// without verification, then plaintext; plaintext alone for "http"
// addresses. The probes and the channel dial the host as DialHost reads it,
// and the loopback verdict is that address's. An address written with
// "https://" to a host that is not a loopback address is never reached in
// plaintext: when both TLS probes fail, the step fails with their reason and
// the address to use instead; when the address came from a profile (its
// name in profile), with the command that gives the profile that address.
Result<ConnectionResult> connectWithProbes(std::string_view address,
                                           std::chrono::nanoseconds timeout,
                                           const TLSProbeFunc& probeTLS,
                                           const PlainProbeFunc& probePlain,
                                           std::string_view profile = {});

// No probing: "http" gets plaintext HTTP/2, anything else TLS without
// verification ("tls-self-signed").
Result<ConnectionResult> BuildWithoutProbe(std::string_view address,
                                           std::chrono::nanoseconds timeout);

struct ConnectOptions;

// What one environment keeps of its server connection: the connection made
// by its first request (or that attempt's failure) and the warnings given,
// one per address and mode. Safe to share between threads.
class ConnectionMemo {
 public:
  ConnectionMemo() = default;
  ConnectionMemo(const ConnectionMemo&) = delete;
  ConnectionMemo& operator=(const ConnectionMemo&) = delete;

 private:
  friend Result<ConnectionResult> ConnectWithFallback(std::string_view, std::chrono::nanoseconds,
                                                      const ConnectOptions&);
  friend Result<ConnectionResult> createHTTPClientWithTimeout(std::string_view,
                                                              std::chrono::nanoseconds,
                                                              const ConnectOptions&);
  std::mutex mu_;
  bool made_ = false;  // connOnce
  std::optional<ConnectionResult> result_;
  std::optional<Error> error_;
  std::mutex warnedMu_;
  std::set<std::pair<std::string, std::string>> warned_;
};

// What the connection step takes from its caller: the environment it reads
// (an unset lookup sees no variable), where its notices go (standard error
// when unset), and what it keeps between calls (unset: nothing, so every
// call connects anew and warns), and the profile the address was read from
// ("" when it was typed, came from the environment or is the default), which
// a failure names.
struct ConnectOptions {
  base::EnvLookup lookupEnv;
  std::ostream* notices = nullptr;
  ConnectionMemo* memo = nullptr;
  std::string profile;
};

// BuildWithoutProbe when VELMORA_CLI_SKIP_CONNECT_PROBE is "true" in any
// letter case, else the probing step with ProbeTLS and ProbePlain. A mode
// other than "tls-verified" towards a host that is not a loopback address
// gets one warning on the notice stream (once per address and mode for the
// memo's calls).
Result<ConnectionResult> ConnectWithFallback(std::string_view address,
                                             std::chrono::nanoseconds timeout,
                                             const ConnectOptions& opts);

// The connection of the options' memo: made once by its first call (whose
// address, time limit and options win); copies share its channel. A failure
// is the error "Failed to establish connection to %s: %v" (this call's
// address, then the first attempt's error) on this call and on every later
// one, which the root prints as it is (base StandaloneLine). Without a memo,
// every call connects anew.
Result<ConnectionResult> createHTTPClientWithTimeout(std::string_view address,
                                                     std::chrono::nanoseconds timeout,
                                                     const ConnectOptions& opts);

inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};

// ---- seams ----------------------------------------------------------------------

// The trust store of verified TLS: the file named by SSL_CERT_FILE when set,
// else the system CA bundle ("" when it cannot be read).
std::string LoadTrustStorePEM();

// The host as the connection dials it: a numeric address read as the C
// library reads one (IPv4 in every form inet_aton takes, such as "127.1",
// "0x7f.0.0.1" or "2130706433"; IPv6 as inet_pton takes it) in its usual
// text ("127.0.0.1", "::1"); any other host (a name) as it is.
std::string DialHost(std::string_view hostname);

// True for "localhost" in any letter case and for an address in 127.0.0.0/8
// or ::1 (IPv4-mapped too), however it is written.
bool IsLoopbackHost(std::string_view hostname);

}  // namespace velmora::net
