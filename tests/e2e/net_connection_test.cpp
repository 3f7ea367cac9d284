// The connection step and the call layer as a command meets them, through the
// rpc_probe helper against the stand-in: the mode each kind of server gets,
// the failure of an unreachable address, the no-probe switch, path prefixes,
// and the rate-limit retries with their waits and cancellation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "standin/launch.h"
#include "support/background.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

using standin::StandIn;
using Clock = std::chrono::steady_clock;

struct Probe {
  ProcessResult r;
  Clock::duration took;
};

using Vars = std::map<std::string, std::optional<std::string>>;

// The probe's command line and environment: env on top of a private home and
// none of the caller's proxies or certificates.
std::vector<std::string> ProbeArgs(std::vector<std::string> args) {
  args.insert(args.begin(), BuiltProgram("rpc_probe"));
  return args;
}
Vars ProbeEnv(Vars env) {
  static TempDir home;  // the missing-key text reads the profile store
  env.try_emplace("SSL_CERT_FILE", std::nullopt);
  env.try_emplace("VELMORA_CLI_SKIP_CONNECT_PROBE", std::nullopt);
  env.try_emplace("VELMORA_HOME_DIR", home.path());
  for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy"})
    env.try_emplace(v, std::nullopt);
  return env;
}

Probe RunProbe(std::vector<std::string> args, Vars env = {}) {
  auto start = Clock::now();
  ProcessResult r = RunProcess(ProbeArgs(std::move(args)), {.env = ProbeEnv(std::move(env))});
  return {r, Clock::now() - start};
}

// A loopback port that refuses connections: bound (so that no other test's
// server can take it meanwhile) but not listening.
class ClosedPort {
 public:
  ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  std::string str() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

std::string Expected(const std::string& mode, const std::string& address,
                     const std::string& version = "1.4.0") {
  return "mode: " + mode + "\naddress: " + address + "\nversion: " + version + "\n";
}

TEST(NetConnection, PlaintextServerAtAnHttpsAddressFallsBackToPlaintext) {
  StandIn server({.serverVersion = "2.0.1"});
  ASSERT_TRUE(server.ok()) << server.error();
  std::string port = std::to_string(server.port());
  for (auto [typed, settled] :
       {std::pair<std::string, std::string>{server.url("https"), server.url("http")},
        {"localhost:" + port, "http://localhost:" + port},
        {server.url("http"), server.url("http")}}) {
    auto p = RunProbe({"--server", typed, "--api-key", "k-1"});
    EXPECT_EQ(p.r.status, 0) << typed << ": " << p.r.err;
    EXPECT_EQ(p.r.out, Expected("plaintext", settled, "2.0.1")) << typed;
    EXPECT_EQ(p.r.err, "") << typed;  // a loopback host gets no warning
  }
  auto calls = server.Records();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["method"], "/velmora.v1.SystemService/GetServerInfo");
  EXPECT_EQ(calls[0]["metadata"]["x-api-key"], nlohmann::json::array({"k-1"}));
  EXPECT_EQ(calls[0]["request_hex"], "");
}

// A host name that is not a loopback literal nor "localhost" but resolves
// first to an address in 127.0.0.0/8 (the machine's own name, or a name in
// /etc/hosts): the name and that address; nullopt where none does.
std::optional<std::pair<std::string, std::string>> LoopbackAlias() {
  std::vector<std::string> names;
  char own[256] = {0};
  if (gethostname(own, sizeof own - 1) == 0 && own[0] != '\0') names.emplace_back(own);
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string address, name;
    if (!(words >> address) || !address.starts_with("127.")) continue;
    while (words >> name) names.push_back(name);
  }
  for (const std::string& name : names) {
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    unsigned char literal[sizeof(in6_addr)];
    if (lower == "localhost" || inet_pton(AF_INET, name.c_str(), literal) == 1 ||
        inet_pton(AF_INET6, name.c_str(), literal) == 1) {
      continue;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) continue;
    std::optional<std::string> first;
    if (list->ai_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, text,
                sizeof text);
      if (std::string(text).starts_with("127.")) first = text;
    }
    freeaddrinfo(list);
    if (first) return std::make_pair(name, *first);
  }
  return std::nullopt;
}

// An address written with https:// to a host the program does not count as
// loopback never falls back to plaintext, even to a server that speaks only
// that: the step fails before any request and names the http:// address to
// use. The same host as a bare host:port still falls back, with the warning.
TEST(NetConnection, HttpsAddressElsewhereIsNeverReachedInPlaintext) {
  auto alias = LoopbackAlias();
  if (!alias) GTEST_SKIP() << "no host name other than localhost resolves to 127.0.0.0/8 here";
  const auto& [name, ip] = *alias;
  StandIn server({.extraArgs = {"--listen", ip + ":0"}});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string hostPort = name + ":" + std::to_string(server.port());
  for (const std::string& typed : {"https://" + hostPort, "https://" + hostPort + "/"}) {
    auto p = RunProbe({"--server", typed, "--api-key", "k-1"});
    EXPECT_EQ(p.r.status, 1) << typed;
    EXPECT_EQ(p.r.out, "") << typed;
    EXPECT_TRUE(p.r.err.starts_with("Failed to establish connection to " + typed +
                                    ": unable to connect over TLS: tls: "))
        << p.r.err;
    EXPECT_TRUE(
        p.r.err.ends_with(" (an https:// address is never reached in plaintext; use http://" +
                          typed.substr(8) + " for a server without TLS)\n"))
        << p.r.err;
  }
  EXPECT_EQ(server.Records().size(), 0u);

  auto bare = RunProbe({"--server", hostPort, "--api-key", "k-1"});
  EXPECT_EQ(bare.r.status, 0) << bare.r.err;
  EXPECT_EQ(bare.r.out, Expected("plaintext", "http://" + hostPort));
  EXPECT_EQ(bare.r.err, "Warning: connection to http://" + hostPort +
                            " uses mode plaintext: requests and the API key travel unencrypted\n");
  EXPECT_EQ(server.Records().size(), 1u);
}

// Every spelling of a loopback address reaches a stand-in on loopback, and a
// scheme in capitals is that scheme: a plaintext server at an https://
// address is reached by the fallback loopback keeps (with no warning), and a
// trusted certificate verifies, for the address dialled is the one it names.
TEST(NetConnection, EverySpellingOfALoopbackAddressReachesTheServer) {
  StandIn plain;
  StandIn v6({.extraArgs = {"--listen", "[::1]:0"}});
  StandIn tls({.tls = "self-signed"});
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_TRUE(v6.ok()) << v6.error();
  ASSERT_TRUE(tls.ok()) << tls.error();
  const std::string p = std::to_string(plain.port()), t = std::to_string(tls.port());
  struct Case {
    std::string typed, mode, settled;
    bool trusted = false;
  } cases[] = {
      {"HTTPS://127.0.0.1:" + p, "plaintext", "http://127.0.0.1:" + p},
      {"Https://localhost:" + p, "plaintext", "http://localhost:" + p},
      {"HTTP://127.1:" + p, "plaintext", "http://127.1:" + p},
      {"https://127.1:" + p, "plaintext", "http://127.1:" + p},
      {"https://0x7f.0.0.1:" + p, "plaintext", "http://0x7f.0.0.1:" + p},
      {"2130706433:" + p, "plaintext", "http://2130706433:" + p},
      {"https://[::ffff:127.0.0.1]:" + p, "plaintext", "http://[::ffff:127.0.0.1]:" + p},
      {"localhost:" + p, "plaintext", "http://localhost:" + p},
      {"https://[::1]:" + std::to_string(v6.port()), "plaintext",
       "http://[::1]:" + std::to_string(v6.port())},
      {"HTTPS://0x7f.0.0.1:" + t, "tls-verified", "https://0x7f.0.0.1:" + t, true},
      {"https://2130706433:" + t, "tls-verified", "https://2130706433:" + t, true},
      {"https://127.1:" + t, "tls-self-signed", "https://127.1:" + t},
  };
  for (const auto& c : cases) {
    auto r =
        RunProbe({"--server", c.typed, "--api-key", "k"},
                 {{"SSL_CERT_FILE", c.trusted ? std::optional(tls.certPath()) : std::nullopt}});
    EXPECT_EQ(r.r.status, 0) << c.typed << ": " << r.r.err;
    EXPECT_EQ(r.r.out, Expected(c.mode, c.settled)) << c.typed;
    EXPECT_EQ(r.r.err, "") << c.typed;
  }
  EXPECT_EQ(plain.Records().size(), 8u);
  EXPECT_EQ(v6.Records().size(), 1u);
  EXPECT_EQ(tls.Records().size(), 3u);

  const std::string twice = "https://HTTPS://127.0.0.1:" + p;
  auto bad = RunProbe({"--server", twice, "--api-key", "k"});
  EXPECT_EQ(bad.r.status, 1);
  EXPECT_EQ(bad.r.err, "Failed to establish connection to " + twice +
                           ": invalid server address \"" + twice +
                           "\": host \"HTTPS://127.0.0.1:" + p +
                           "\" holds \"://\" (an address takes one scheme, http:// or https://)\n");
  EXPECT_EQ(plain.Records().size(), 8u);
}

// velmora run with home as its home and vars on top of an environment without
// the caller's settings, proxies or certificates.
ProcessResult Velmora(const TempDir& home, std::vector<std::string> args, Vars vars = {}) {
  args.insert(args.begin(), BuiltProgram("velmora"));
  for (const char* v : {"VELMORA_PROFILE", "VELMORA_SERVER_URL", "VELMORA_API_KEY"})
    vars.try_emplace(v, std::nullopt);
  vars["VELMORA_HOME_DIR"] = home.path();
  return RunProcess(args, {.env = ProbeEnv(std::move(vars))});
}

// Each place an address is read from takes a scheme in capitals as that scheme.
TEST(NetConnection, SchemesInCapitalsFromEveryOrigin) {
  StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string address = "HTTP://127.1:" + std::to_string(server.port());
  TempDir home;
  WriteFile(home / "config.toml", "current_profile = \"p\"\n[profiles.p]\nserver_url = \"" +
                                      address + "\"\napi_key = \"k\"\n");
  const std::pair<std::vector<std::string>, Vars> origins[] = {
      {{"system", "version", "--server", address, "--api-key", "k"}, {}},
      {{"system", "version"}, {{"VELMORA_SERVER_URL", address}}},
      {{"system", "version"}, {}},
  };
  for (const auto& [args, vars] : origins) {
    auto r = Velmora(home, args, vars);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Server Version: 1.4.0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(server.Records().size(), 3u);
}

// A profile made from a bare host:port holds https://, so off loopback it is
// never reached in plaintext either: the failure names the profile and the
// command that gives it its http:// address, and that command, run as
// printed, reaches the server (with the plaintext warning). Typed, the same
// address names no profile.
TEST(NetConnection, ProfileFromABareAddressSaysHowToChoosePlaintext) {
  auto alias = LoopbackAlias();
  if (!alias) GTEST_SKIP() << "no host name other than localhost resolves to 127.0.0.0/8 here";
  const auto& [name, ip] = *alias;
  StandIn server({.extraArgs = {"--listen", ip + ":0"}});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string hostPort = name + ":" + std::to_string(server.port());
  TempDir home;
  auto created = Velmora(home, {"profile", "create", "ci", "--url", hostPort, "--api-key", "k"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(ReadFile(home / "config.toml").find("server_url = \"https://" + hostPort + "\""),
            std::string::npos);

  auto failed = Velmora(home, {"system", "version"});
  EXPECT_EQ(failed.status, 1);
  const std::string command = "velmora profile update ci --url http://" + hostPort;
  EXPECT_TRUE(failed.err.starts_with("Failed to establish connection to https://" + hostPort +
                                     ": unable to connect over TLS: tls: "))
      << failed.err;
  EXPECT_TRUE(failed.err.ends_with(
      " (an https:// address is never reached in plaintext; for a server without TLS, give "
      "profile \"ci\" its http:// address: " +
      command + ")\n"))
      << failed.err;
  EXPECT_EQ(server.Records().size(), 0u);

  auto typed = Velmora(home, {"system", "version", "--server", "https://" + hostPort});
  EXPECT_EQ(typed.status, 1);
  EXPECT_TRUE(
      typed.err.ends_with(" (an https:// address is never reached in plaintext; use http://" +
                          hostPort + " for a server without TLS)\n"))
      << typed.err;

  std::vector<std::string> words;
  std::istringstream split(command);
  for (std::string w; split >> w;) words.push_back(w);
  auto updated = Velmora(home, {words.begin() + 1, words.end()});
  ASSERT_EQ(updated.status, 0) << updated.err;
  auto reached = Velmora(home, {"system", "version"});
  EXPECT_EQ(reached.status, 0) << reached.err;
  EXPECT_EQ(reached.err, "Warning: connection to http://" + hostPort +
                             " uses mode plaintext: requests and the API key travel unencrypted\n");
  EXPECT_EQ(server.Records().size(), 1u);
}

// Every road that dials the settings' address on its own (init, the quick
// start and its retry, beside the command connection) words the failure of a
// profile's https:// address off loopback the one way: with the profile and
// its command. The same address typed or from VELMORA_SERVER_URL names none.
TEST(NetConnection, EveryRoadToAProfilesAddressNamesTheProfile) {
  auto alias = LoopbackAlias();
  if (!alias) GTEST_SKIP() << "no host name other than localhost resolves to 127.0.0.0/8 here";
  const auto& [name, ip] = *alias;
  StandIn server({.extraArgs = {"--listen", ip + ":0"}});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string hostPort = name + ":" + std::to_string(server.port());
  const std::string https = "https://" + hostPort;
  TempDir home;
  auto created = Velmora(home, {"profile", "create", "ci", "--url", hostPort, "--api-key", "k"});
  ASSERT_EQ(created.status, 0) << created.err;
  const Vars provider{{"VELMORA_CRED_API_KEY", "sk-0123456789abcdef"}, {"NO_COLOR", "1"}};
  // A recorded run to retry: the quick start keeps its plan when the server
  // cannot be reached.
  auto planned =
      Velmora(home, {"system", "quickstart", "--provider", "openai", "--yes", "--output", "json"},
              provider);
  ASSERT_EQ(planned.status, 1) << planned.err;
  auto receipt = nlohmann::json::parse(planned.out, nullptr, false);
  ASSERT_TRUE(receipt.is_object() && receipt.contains("runId")) << planned.out;
  const std::string id = receipt["runId"];

  const std::string withCommand =
      " (an https:// address is never reached in plaintext; for a server without TLS, give "
      "profile \"ci\" its http:// address: velmora profile update ci --url http://" +
      hostPort + ")\n";
  const std::string plain = " (an https:// address is never reached in plaintext; use http://" +
                            hostPort + " for a server without TLS)\n";
  struct Road {
    std::string name, lead;
    std::vector<std::string> args;
  } roads[] = {
      {"command connection",
       "Failed to establish connection to " + https + ": ",
       {"system", "version"}},
      {"init", "Error: failed to connect to server: ", {"init", "--force"}},
      {"quickstart", "Error: ", {"system", "quickstart", "--provider", "openai", "--yes"}},
      {"quickstart retry", "Error: ", {"system", "quickstart", "retry", id, "--yes"}},
  };
  struct Origin {
    std::string name;
    std::vector<std::string> flags;
    Vars vars;
    std::string want;
  } origins[] = {
      {"profile", {}, {}, withCommand},
      {"typed", {"--server", https}, {}, plain},
      {"environment", {}, {{"VELMORA_SERVER_URL", https}}, plain},
  };
  for (const auto& road : roads) {
    for (const auto& origin : origins) {
      std::vector<std::string> args = origin.flags;
      args.insert(args.end(), road.args.begin(), road.args.end());
      Vars vars = provider;
      vars.insert(origin.vars.begin(), origin.vars.end());
      auto r = Velmora(home, args, vars);
      const std::string what = road.name + " with an address from the " + origin.name;
      EXPECT_EQ(r.status, 1) << what << ": " << r.err;
      // The failure is the last line: the road's lead, the TLS probes'
      // reason, the way out.
      const size_t end = r.err.size() < 2 ? std::string::npos : r.err.rfind('\n', r.err.size() - 2);
      const std::string last = end == std::string::npos ? r.err : r.err.substr(end + 1);
      EXPECT_TRUE(last.starts_with(road.lead + "unable to connect over TLS: tls: "))
          << what << ": " << r.err;
      EXPECT_TRUE(last.ends_with(origin.want)) << what << ": " << r.err;
    }
  }
  EXPECT_EQ(server.Records().size(), 0u);
}

TEST(NetConnection, ProxiesOfTheEnvironmentAreNotUsed) {
  StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  ClosedPort closed;
  std::string nowhere = "http://127.0.0.1:" + closed.str();
  std::map<std::string, std::optional<std::string>> env;
  for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
    env[v] = nowhere;
  }
  auto p = RunProbe({"--server", server.url("http"), "--api-key", "k"}, env);
  EXPECT_EQ(p.r.status, 0) << p.r.err;
  EXPECT_EQ(p.r.out, Expected("plaintext", server.url("http")));
}

TEST(NetConnection, SelfSignedServerVerifiesOnceItsCertificateIsTrusted) {
  StandIn server({.tls = "self-signed"});
  ASSERT_TRUE(server.ok()) << server.error();
  auto untrusted = RunProbe({"--server", server.url("https"), "--api-key", "k"});
  EXPECT_EQ(untrusted.r.status, 0) << untrusted.r.err;
  EXPECT_EQ(untrusted.r.out, Expected("tls-self-signed", server.url("https")));

  std::string local = "https://localhost:" + std::to_string(server.port());
  for (const std::string& address : {server.url("https"), local}) {
    auto trusted =
        RunProbe({"--server", address, "--api-key", "k"}, {{"SSL_CERT_FILE", server.certPath()}});
    EXPECT_EQ(trusted.r.status, 0) << address << ": " << trusted.r.err;
    EXPECT_EQ(trusted.r.out, Expected("tls-verified", address));
  }
  // Another trust store (an empty one) does not verify it.
  TempDir dir;
  WriteFile(dir / "empty.pem", "");
  auto other = RunProbe({"--server", server.url("https"), "--api-key", "k"},
                        {{"SSL_CERT_FILE", dir / "empty.pem"}});
  EXPECT_EQ(other.r.out, Expected("tls-self-signed", server.url("https")));
}

TEST(NetConnection, UnreachableAddressEndsTheProcessBeforeAnyRequest) {
  ClosedPort closed;
  std::string address = "https://127.0.0.1:" + closed.str();
  auto p = RunProbe({"--server", address, "--api-key", "k"});
  EXPECT_EQ(p.r.status, 1);
  EXPECT_EQ(p.r.out, "");
  EXPECT_EQ(p.r.err, "Failed to establish connection to " + address +
                         ": unable to connect over TLS or plaintext: dial tcp 127.0.0.1:" +
                         closed.str() + ": connect: connection refused\n");
  auto bad = RunProbe({"--server", "exa mple", "--api-key", "k"});
  EXPECT_EQ(bad.r.status, 1);
  EXPECT_EQ(bad.r.err,
            "Failed to establish connection to exa mple: invalid server address \"exa mple\": "
            "parse \"https://exa mple\": invalid character \" \" in host name\n");
}

TEST(NetConnection, SkipProbeMakesNoProbe) {
  // Nothing listens, yet the connection step succeeds: no probe was made, and
  // the failure shows on the first call.
  ClosedPort closed;
  std::string address = "https://127.0.0.1:" + closed.str();
  auto p = RunProbe({"--server", address, "--api-key", "k"},
                    {{"VELMORA_CLI_SKIP_CONNECT_PROBE", "TRUE"}});
  EXPECT_EQ(p.r.status, 1);
  EXPECT_EQ(p.r.out, "mode: tls-self-signed\naddress: " + address + "\n");
  EXPECT_TRUE(p.r.err.starts_with("Error: failed to get server info: service unavailable: "))
      << p.r.err;

  StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto plain = RunProbe({"--server", server.url("http"), "--api-key", "k"},
                        {{"VELMORA_CLI_SKIP_CONNECT_PROBE", "True"}});
  EXPECT_EQ(plain.r.status, 0) << plain.r.err;
  EXPECT_EQ(plain.r.out, Expected("plaintext", server.url("http")));
}

TEST(NetConnection, BaseURLWithAPathPrefix) {
  StandIn server({.prefix = "/api/v2"});
  ASSERT_TRUE(server.ok()) << server.error();
  auto p = RunProbe({"--server", server.url("http", "/api/v2//"), "--api-key", "k"});
  EXPECT_EQ(p.r.status, 0) << p.r.err;
  EXPECT_EQ(p.r.out, Expected("plaintext", server.url("http", "/api/v2//")));
  auto calls = server.Records();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "/api/v2/velmora.v1.SystemService/GetServerInfo");

  auto bare = RunProbe({"--server", server.url("http"), "--api-key", "k"});
  EXPECT_EQ(bare.r.status, 1);
  EXPECT_EQ(bare.r.err,
            "Error: failed to get server info: unknown method "
            "/velmora.v1.SystemService/GetServerInfo\n");
}

// ---- rate limits ----------------------------------------------------------------------

std::string RateLimited(const std::string& where, const std::string& retryAfter, int times) {
  std::string headers =
      retryAfter.empty() ? "" : ", \"" + where + "\": {\"retry-after\": \"" + retryAfter + "\"}";
  std::string count = times > 0 ? "\"times\": " + std::to_string(times) + ", " : "";
  return R"({"methods": {"velmora.v1.SystemService/GetServerInfo": [{)" + count +
         R"("code": 8, "message": "slow down")" + headers + "}]}}";
}

TEST(NetRateLimit, RetryAfterInHeaderOrTrailerThenSuccess) {
  for (auto [where, value, notice, least] :
       {std::tuple<std::string, std::string, std::string, int>{"headers", "2", "2s", 2000},
        {"trailers", "1", "1s", 1000},
        {"headers", "", "1s", 1000}}) {
    StandIn server({.scenario = RateLimited(where, value, 1)});
    ASSERT_TRUE(server.ok()) << server.error();
    auto p = RunProbe({"--server", server.url("http"), "--api-key", "k", "--retries", "1"});
    EXPECT_EQ(p.r.status, 0) << where << ": " << p.r.err;
    EXPECT_EQ(p.r.err, "Rate limited; retrying in " + notice + "...\n") << where;
    EXPECT_TRUE(p.r.out.ends_with("version: 1.4.0\n")) << p.r.out;
    EXPECT_GE(p.took, std::chrono::milliseconds(least - 10)) << where;
    EXPECT_EQ(server.Records().size(), 2u) << where;
  }
}

TEST(NetRateLimit, RetryAfterAsHTTPDate) {
  std::time_t at = std::time(nullptr) + 4;
  std::tm tm{};
  gmtime_r(&at, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  StandIn server({.scenario = RateLimited("headers", date, 1)});
  ASSERT_TRUE(server.ok()) << server.error();
  auto p = RunProbe({"--server", server.url("http"), "--api-key", "k", "--retries", "1"});
  EXPECT_EQ(p.r.status, 0) << p.r.err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(p.r.err, m, std::regex(R"(Rate limited; retrying in ([0-9.]+)s\.\.\.\n)")))
      << p.r.err;
  double secs = std::stod(m[1]);
  EXPECT_GT(secs, 1.0);
  EXPECT_LE(secs, 4.0);
  EXPECT_GE(p.took, std::chrono::milliseconds(1500));
}

TEST(NetRateLimit, WordedWhenNoRetryIsLeft) {
  StandIn server({.scenario = RateLimited("headers", "30", 0)});
  ASSERT_TRUE(server.ok()) << server.error();
  auto none = RunProbe({"--server", server.url("http"), "--api-key", "k"});
  EXPECT_EQ(none.r.status, 1);
  EXPECT_EQ(none.r.err, "Error: failed to get server info: rate limit exceeded; retry after 30s\n");
  EXPECT_LT(none.took, std::chrono::seconds(10));

  StandIn plain({.scenario = RateLimited("headers", "", 0)});
  ASSERT_TRUE(plain.ok()) << plain.error();
  auto once = RunProbe({"--server", plain.url("http"), "--api-key", "k", "--retries", "1"});
  EXPECT_EQ(once.r.status, 1);
  EXPECT_EQ(once.r.err,
            "Rate limited; retrying in 1s...\n"
            "Error: failed to get server info: rate limit exceeded: slow down\n");
  EXPECT_EQ(plain.Records().size(), 2u);
}

TEST(NetRateLimit, InterruptDuringTheWaitEndsAtOnce) {
  StandIn server({.scenario = RateLimited("headers", "30", 0)});
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir dir;
  BackgroundProgram probe(ProbeArgs({"--server", server.url("http"), "--api-key", "k", "--retries",
                                     "1", "--cancellable"}),
                          ProbeEnv({}), dir.path());
  // The interrupt comes once the first call was answered and the wait began:
  // the stand-in records the call before it replies, and the wait's notice
  // is printed as the wait begins.
  ASSERT_TRUE(WaitUntil([&] {
    return (!server.Records().empty() && probe.Err().find("retrying in") != std::string::npos) ||
           !probe.Alive();
  }));
  ASSERT_TRUE(probe.Alive()) << probe.Err();
  std::chrono::milliseconds took{};
  EXPECT_EQ(probe.Signal({SIGINT}, &took), 1);
  EXPECT_EQ(probe.Err(),
            "Rate limited; retrying in 30s...\nError: failed to get server info: interrupted\n");
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(server.Records().size(), 1u);
}

TEST(NetCallErrors, ServerStatusIsWorded) {
  StandIn server({.scenario = R"({"methods": {"velmora.v1.SystemService/GetServerInfo":
      [{"times": 1, "code": 16}, {"times": 1, "code": "not_found", "message": "  "},
       {"code": 13, "message": "database is down"}]}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  const char* want[] = {
      "Error: failed to get server info: authentication failed: provide a valid API key\n",
      "Error: failed to get server info: resource not found\n",
      "Error: failed to get server info: database is down\n",
  };
  for (const char* w : want) {
    auto p = RunProbe({"--server", server.url("http"), "--api-key", "k"});
    EXPECT_EQ(p.r.status, 1);
    EXPECT_EQ(p.r.err, w);
  }
}

TEST(NetCallErrors, MissingAPIKeyStopsBeforeTheCall) {
  StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto p = RunProbe({"--server", server.url("http")});
  EXPECT_EQ(p.r.status, 1);
  EXPECT_TRUE(p.r.err.starts_with("Error: ")) << p.r.err;
  EXPECT_NE(p.r.err.find("API key"), std::string::npos) << p.r.err;
  EXPECT_TRUE(server.Records().empty());
}

}  // namespace
}  // namespace velmora::testing
