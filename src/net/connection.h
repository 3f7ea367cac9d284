// The server connection: address normalisation, the probing step that finds
// out whether the server speaks verified TLS, TLS with a certificate that does
// not verify, or only plaintext HTTP/2, and the process-wide connection that
// every command shares.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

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

// Normalises a server address: "https://" in front when it has neither
// "http://" nor "https://", the default port added (80/443).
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
// without verification, then plaintext ("https" addresses); plaintext alone
// for "http" addresses.
Result<ConnectionResult> connectWithProbes(std::string_view address,
                                           std::chrono::nanoseconds timeout,
                                           const TLSProbeFunc& probeTLS,
                                           const PlainProbeFunc& probePlain);

// No probing: "http" gets plaintext HTTP/2, anything else TLS without
// verification ("tls-self-signed").
Result<ConnectionResult> BuildWithoutProbe(std::string_view address,
                                           std::chrono::nanoseconds timeout);

// What the connection step takes from its caller: the environment it reads
// (an unset lookup sees no variable) and where its notices go (standard
// error when unset).
struct ConnectOptions {
  base::EnvLookup lookupEnv;
  std::ostream* notices = nullptr;
};

// BuildWithoutProbe when VELMORA_CLI_SKIP_CONNECT_PROBE is "true" in any
// letter case, else the probing step with ProbeTLS and ProbePlain. A mode
// other than "tls-verified" towards a host that is not a loopback address
// gets one warning on the notice stream.
Result<ConnectionResult> ConnectWithFallback(std::string_view address,
                                             std::chrono::nanoseconds timeout,
                                             const ConnectOptions& opts);

// The process-wide connection: made once by the first call (whose address,
// time limit and options win); copies share its channel. A failure is the error
// "Failed to establish connection to %s: %v" (this call's address, then the
// first attempt's error) on this call and on every later one, which the root
// prints as it is (base StandaloneLine).
Result<ConnectionResult> createHTTPClientWithTimeout(std::string_view address,
                                                     std::chrono::nanoseconds timeout,
                                                     const ConnectOptions& opts);

inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};

// ---- seams ----------------------------------------------------------------------

// Forgets the process-wide connection and the warnings given (for tests).
void ResetProcessConnection();

// The trust store of verified TLS: the file named by SSL_CERT_FILE when set,
// else the system CA bundle ("" when it cannot be read).
std::string LoadTrustStorePEM();

// True for "localhost" and loopback IP literals.
bool IsLoopbackHost(std::string_view hostname);

}  // namespace velmora::net
