// Address normalisation, the probing order of the connection step, the
// no-probe build, the warning for unprotected connections and the
// connection a memo keeps.
#include "net/connection.h"
#include "net/url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velmora::net {
namespace {

using std::chrono::seconds;

TEST(NormalizeAddress, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost:9090", "https://localhost:9090"},
      {"example.invalid", "https://example.invalid:443"},
      {"https://example.invalid", "https://example.invalid:443"},
      {"http://example.invalid", "http://example.invalid:80"},
      {"http://example.invalid/api/v1", "http://example.invalid:80/api/v1"},
      {"example.invalid:8443/path?x=1#frag", "https://example.invalid:8443/path?x=1#frag"},
      {"[::1]", "https://[::1]:443"},
      {"http://[::1]:8080/p", "http://[::1]:8080/p"},
      {"https://user@example.invalid", "https://user@example.invalid:443"},
      // A scheme in any letter case is that scheme, written in lower case.
      {"HTTPS://example.invalid:8443", "https://example.invalid:8443"},
      {"Https://example.invalid/p", "https://example.invalid:443/p"},
      {"HTTP://example.invalid", "http://example.invalid:80"},
  };
  for (auto [in, want] : cases) {
    auto got = NormalizeAddress(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(NormalizeAddress, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "server address cannot be empty"},
      {"http://", "missing host in address"},
      {"https://:8080", "missing host in address"},
      {"exa mple.com", "parse \"https://exa mple.com\": invalid character \" \" in host name"},
      {"host:abc", "parse \"https://host:abc\": invalid port \":abc\" after host"},
      {"https://[::1", "parse \"https://[::1\": missing ']' in host"},
      {"host/%zz", "parse \"https://host/%zz\": invalid URL escape \"%zz\""},
      {"host\n", "parse \"https://host\\n\": net/url: invalid control character in URL"},
      // Ports beyond 16 bits would wrap around to another port.
      {"http://127.0.0.1:99999", "port \"99999\" is out of range (1-65535)"},
      {"host:65536", "port \"65536\" is out of range (1-65535)"},
      {"host:0", "port \"0\" is out of range (1-65535)"},
      {"host:0000080", "port \"0000080\" is out of range (1-65535)"},
      // Passwords never appear in a message.
      {"https://user:pw@exa mple.com",
       "parse \"https://user:xxxxx@exa mple.com\": invalid character \" \" in host name"},
      // A host still holding "://": a second scheme, or one that is neither http nor https.
      {"https://HTTPS://h",
       "host \"HTTPS://h\" holds \"://\" (an address takes one scheme, http:// or https://)"},
      {"HTTP://https://u:pw@h:1/p?q",
       "host \"https://u:pw@h:1\" holds \"://\" (an address takes one scheme, http:// or "
       "https://)"},
      {"u:pw@ftp://h",
       "host \"ftp://h\" holds \"://\" (an address takes one scheme, http:// or https://)"},
      {"ftp://h:1",
       "host \"ftp://h:1\" holds \"://\" (an address takes one scheme, http:// or "
       "https://)"},
  };
  for (auto [in, want] : cases) {
    auto got = NormalizeAddress(in);
    ASSERT_FALSE(got) << in << " gave " << *got;
    EXPECT_EQ(got.error().message(), want) << in;
  }
}

TEST(RedactURL, HidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@host", "https://user:xxxxx@host"},
      {"http://u:p:q@h:1/path?x=a:b@c", "http://u:xxxxx@h:1/path?x=a:b@c"},
      {"https://user@host", "https://user@host"},
      {"https://host:443/a@b:c", "https://host:443/a@b:c"},
      {"host:443", "host:443"},
      {"https://u:p@exa mple", "https://u:xxxxx@exa mple"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
  auto conn = BuildWithoutProbe("https://u:secret@h:99999", std::chrono::seconds(1));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            "invalid server address \"https://u:xxxxx@h:99999\": port \"99999\" is out of range "
            "(1-65535)");
}

TEST(ServerNameFromHost, DropsPortAndBrackets) {
  EXPECT_EQ(ServerNameFromHost("[::1]:443"), "::1");
  EXPECT_EQ(ServerNameFromHost("example.invalid:8443"), "example.invalid");
  EXPECT_EQ(ServerNameFromHost("example.invalid"), "example.invalid");
}

// Fake probes that record what was asked and answer from a script.
struct ProbeLog {
  struct TLSCall {
    std::string hostPort;
    std::string serverName;
    bool verify;
  };
  std::vector<TLSCall> tls;
  std::vector<std::string> plain;
  std::vector<std::chrono::nanoseconds> limits;
  bool verifiedOK = false, unverifiedOK = false, plainOK = false;

  TLSProbeFunc TLS() {
    return
        [this](const std::string& hp, const TLSSettings& s, std::chrono::nanoseconds t) -> Status {
          tls.push_back({hp, s.serverName, s.verify});
          limits.push_back(t);
          if (s.verify ? verifiedOK : unverifiedOK) return Ok();
          return Fail(s.verify ? "certificate verify failed" : "handshake failed");
        };
  }
  PlainProbeFunc Plain() {
    return [this](const std::string& hp, std::chrono::nanoseconds t) -> Status {
      plain.push_back(hp);
      limits.push_back(t);
      if (plainOK) return Ok();
      return Fail("dial tcp " + hp + ": connect: connection refused");
    };
  }
};

TEST(ConnectWithProbes, ProbingOrderAndModes) {
  struct Case {
    const char* address;
    bool verified, unverified, plain;
    const char* mode;
    const char* settled;
    size_t tlsProbes, plainProbes;
  } cases[] = {
      {"https://example.invalid:8443/p", true, true, true, kModeTLSVerified,
       "https://example.invalid:8443/p", 1, 0},
      {"example.invalid:8443", false, true, true, kModeTLSSelfSigned,
       "https://example.invalid:8443", 2, 0},
      {"example.invalid/p?q=1", false, false, true, kModePlaintext,
       "http://example.invalid:443/p?q=1", 2, 1},
      {"https://127.0.0.1/p", false, false, true, kModePlaintext, "http://127.0.0.1:443/p", 2, 1},
      {"https://LOCALHOST:8443", false, false, true, kModePlaintext, "http://LOCALHOST:8443", 2, 1},
      {"https://[::1]:8443", false, false, true, kModePlaintext, "http://[::1]:8443", 2, 1},
      {"http://example.invalid", true, true, true, kModePlaintext, "http://example.invalid:80", 0,
       1},
  };
  for (const auto& c : cases) {
    ProbeLog log;
    log.verifiedOK = c.verified;
    log.unverifiedOK = c.unverified;
    log.plainOK = c.plain;
    auto res = connectWithProbes(c.address, seconds(7), log.TLS(), log.Plain());
    ASSERT_TRUE(res) << c.address << ": " << res.error().message();
    EXPECT_EQ(res->Mode, c.mode) << c.address;
    EXPECT_EQ(res->Address, c.settled) << c.address;
    EXPECT_EQ(res->Client.Mode(), c.mode) << c.address;
    EXPECT_EQ(res->Client.Timeout(), seconds(7)) << c.address;
    ASSERT_EQ(log.tls.size(), c.tlsProbes) << c.address;
    EXPECT_EQ(log.plain.size(), c.plainProbes) << c.address;
    if (c.tlsProbes > 0) {
      EXPECT_TRUE(log.tls[0].verify);
    }
    if (c.tlsProbes > 1) {
      EXPECT_FALSE(log.tls[1].verify);
    }
    for (auto t : log.limits) EXPECT_EQ(t, seconds(7));
  }
}

// An address written with https:// to a host elsewhere is never reached in
// plaintext: the step fails with the TLS probes' reason and the address to
// type for a server without TLS.
TEST(ConnectWithProbes, HttpsAddressElsewhereNeverFallsBackToPlaintext) {
  struct Case {
    const char* address;
    bool verified;  // the second probe's reason differs from the first's
    const char* err;
  } cases[] = {
      {"https://example.invalid:8443/p", false,
       "unable to connect over TLS: certificate verify failed; without certificate "
       "verification: handshake failed (an https:// address is never reached in plaintext; use "
       "http://example.invalid:8443/p for a server without TLS)"},
      {"https://user:secret@10.0.0.1", true,
       "unable to connect over TLS: refused (an https:// address is never reached in plaintext; "
       "use http://user:xxxxx@10.0.0.1:443 for a server without TLS)"},
  };
  for (const auto& c : cases) {
    ProbeLog log;
    log.plainOK = true;
    TLSProbeFunc tls = log.TLS();
    if (c.verified) {
      tls = [&log](const std::string& hp, const TLSSettings& s, std::chrono::nanoseconds) {
        log.tls.push_back({hp, s.serverName, s.verify});
        return Status(Fail("refused"));
      };
    }
    auto res = connectWithProbes(c.address, seconds(1), tls, log.Plain());
    ASSERT_FALSE(res) << c.address;
    EXPECT_EQ(res.error().message(), c.err);
    EXPECT_EQ(log.tls.size(), 2u) << c.address;
    EXPECT_TRUE(log.plain.empty()) << c.address;
  }
}

// Every spelling of an address: the scheme the connection reads, the host the
// probes and the channel dial (one and the same), and the loopback verdict
// that decides whether an https:// address may still fall back to plaintext.
TEST(ConnectWithProbes, EverySpellingOfAnAddress) {
  struct Case {
    const char* address;
    const char* scheme;  // of the settled address when verified TLS answers
    const char* dialled;
    bool loopback;
  } cases[] = {
      {"HTTPS://example.invalid:1", "https", "example.invalid:1", false},
      {"Https://127.0.0.1:1/p", "https", "127.0.0.1:1", true},
      {"HTTP://127.0.0.1:1", "http", "127.0.0.1:1", true},
      {"https://127.1:1", "https", "127.0.0.1:1", true},
      {"https://0x7f.0.0.1:1", "https", "127.0.0.1:1", true},
      {"https://0X7F.1:1", "https", "127.0.0.1:1", true},
      {"https://2130706433:1", "https", "127.0.0.1:1", true},
      {"https://0177.0.0.2:1", "https", "127.0.0.2:1", true},
      {"https://[::1]:1", "https", "[::1]:1", true},
      {"https://[0:0::1]:1", "https", "[::1]:1", true},
      {"https://[::ffff:127.0.0.1]:1", "https", "[::ffff:127.0.0.1]:1", true},
      {"https://[::ffff:7f00:5]:1", "https", "[::ffff:127.0.0.5]:1", true},
      {"https://localhost:1", "https", "localhost:1", true},
      {"https://LocalHost:1", "https", "LocalHost:1", true},
      // Remote hosts however written; a name is dialled as it is.
      {"https://0x0a.1:1", "https", "10.0.0.1:1", false},
      {"https://167772161:1", "https", "10.0.0.1:1", false},
      {"https://[::ffff:10.0.0.1]:1", "https", "[::ffff:10.0.0.1]:1", false},
      {"https://127.1.example.invalid:1", "https", "127.1.example.invalid:1", false},
      {"https://08.0.0.1:1", "https", "08.0.0.1:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string dialled = c.dialled;
    const std::string name = ServerNameFromHost(dialled);
    EXPECT_EQ(IsLoopbackHost(name), c.loopback);
    EXPECT_EQ(DialHost(ServerNameFromHost(ParseURL(c.address)->host)), name);

    ProbeLog tls;
    tls.verifiedOK = true;
    tls.plainOK = true;
    auto res = connectWithProbes(c.address, seconds(1), tls.TLS(), tls.Plain());
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_TRUE(res->Address.starts_with(std::string(c.scheme) + "://")) << res->Address;
    EXPECT_EQ(res->Client.Target(), dialled);
    std::vector<std::string> probed;
    for (const auto& t : tls.tls) {
      probed.push_back(t.hostPort);
      EXPECT_EQ(t.serverName, name);
    }
    for (const auto& p : tls.plain) probed.push_back(p);
    EXPECT_EQ(probed, std::vector<std::string>{dialled});

    // A server that speaks only plaintext: an https:// address reaches it
    // on loopback alone.
    ProbeLog plain;
    plain.plainOK = true;
    auto fell = connectWithProbes(c.address, seconds(1), plain.TLS(), plain.Plain());
    if (std::string(c.scheme) == "http" || c.loopback) {
      ASSERT_TRUE(fell) << fell.error().message();
      EXPECT_EQ(fell->Mode, kModePlaintext);
      EXPECT_EQ(fell->Client.Target(), dialled);
      EXPECT_EQ(plain.plain, std::vector<std::string>{dialled});
    } else {
      ASSERT_FALSE(fell);
      EXPECT_NE(fell.error().message().find("never reached in plaintext"), std::string::npos)
          << fell.error().message();
      EXPECT_TRUE(plain.plain.empty());
    }
  }
}

// An https:// address read from a profile fails with the command that gives
// the profile its http:// address, quoted for the shell where it must be.
TEST(ConnectWithProbes, ProfileAddressNeverReachedInPlaintextNamesTheCommand) {
  const std::pair<const char*, const char*> cases[] = {
      {"ci",
       "unable to connect over TLS: certificate verify failed; without certificate "
       "verification: handshake failed (an https:// address is never reached in plaintext; for "
       "a server without TLS, give profile \"ci\" its http:// address: velmora profile update "
       "ci --url http://example.invalid:8443/p)"},
      {"my ci",
       "unable to connect over TLS: certificate verify failed; without certificate "
       "verification: handshake failed (an https:// address is never reached in plaintext; for "
       "a server without TLS, give profile \"my ci\" its http:// address: velmora profile "
       "update 'my ci' --url http://example.invalid:8443/p)"},
  };
  for (auto [profile, want] : cases) {
    ProbeLog log;
    log.plainOK = true;
    auto res = connectWithProbes("https://example.invalid:8443/p", seconds(1), log.TLS(),
                                 log.Plain(), profile);
    ASSERT_FALSE(res) << profile;
    EXPECT_EQ(res.error().message(), want);
    EXPECT_TRUE(log.plain.empty());
  }
}

TEST(ConnectWithProbes, ProbesDialHostPortWithBareServerName) {
  ProbeLog log;
  log.plainOK = true;
  auto res = connectWithProbes("https://[::1]/x", seconds(1), log.TLS(), log.Plain());
  ASSERT_TRUE(res);
  ASSERT_EQ(log.tls.size(), 2u);
  EXPECT_EQ(log.tls[0].hostPort, "[::1]:443");
  EXPECT_EQ(log.tls[0].serverName, "::1");
  EXPECT_EQ(log.plain, std::vector<std::string>{"[::1]:443"});
  EXPECT_EQ(res->Address, "http://[::1]:443/x");
  EXPECT_EQ(res->Client.Target(), "[::1]:443");
}

TEST(ConnectWithProbes, NothingReachable) {
  for (const char* address : {"example.invalid:9", "http://example.invalid:9"}) {
    ProbeLog log;
    auto res = connectWithProbes(address, seconds(1), log.TLS(), log.Plain());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              "unable to connect over TLS or plaintext: dial tcp example.invalid:9: connect: "
              "connection refused");
  }
}

TEST(ConnectWithProbes, InvalidAddressNamesTheInputAndProbesNothing) {
  ProbeLog log;
  auto res = connectWithProbes("", seconds(1), log.TLS(), log.Plain());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "invalid server address \"\": server address cannot be empty");
  res = connectWithProbes("http://", seconds(1), log.TLS(), log.Plain());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "invalid server address \"http://\": missing host in address");
  EXPECT_TRUE(log.tls.empty());
  EXPECT_TRUE(log.plain.empty());
}

TEST(BuildWithoutProbe, ModeFollowsScheme) {
  auto tls = BuildWithoutProbe("example.invalid:8443", seconds(3));
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->Mode, kModeTLSSelfSigned);
  EXPECT_EQ(tls->Address, "https://example.invalid:8443");
  auto plain = BuildWithoutProbe("http://example.invalid/p", seconds(3));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Mode, kModePlaintext);
  EXPECT_EQ(plain->Address, "http://example.invalid:80/p");
  auto bad = BuildWithoutProbe("", seconds(3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid server address \"\": server address cannot be empty");
}

TEST(HTTPClient, WithTimeoutSharesTheChannel) {
  auto res = BuildWithoutProbe("http://example.invalid", seconds(30));
  ASSERT_TRUE(res);
  HTTPClient unlimited = res->Client.WithTimeout(std::chrono::nanoseconds(0));
  EXPECT_EQ(unlimited.Timeout().count(), 0);
  EXPECT_EQ(res->Client.Timeout(), seconds(30));
  EXPECT_EQ(unlimited.Channel(), res->Client.Channel());
}

TEST(IsLoopbackHost, Table) {
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1",
                        "::ffff:127.0.0.1", "127.1", "0x7f.0.0.1", "2130706433", "0x7fffffff"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h :
       {"example.invalid", "128.0.0.1", "10.0.0.1", "::2", "localhost.example.invalid", "",
        "16777343", "0x80.1", "127.0.0.1 ", "::ffff:128.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

// The environment switch and the connection a memo keeps; nothing here dials
// out: with the probes skipped no connection is opened.
class ProcessConnection : public ::testing::Test {
 protected:
  // The options of a caller whose environment holds only vars.
  ConnectOptions Opts(std::map<std::string, std::string> vars = {}) {
    return {.lookupEnv =
                [vars = std::move(vars)](const char* name) {
                  auto it = vars.find(name);
                  return it == vars.end() ? std::string() : it->second;
                },
            .notices = &err_,
            .memo = &memo_};
  }
  ConnectOptions Skip(const char* value = "true") {
    return Opts({{"VELMORA_CLI_SKIP_CONNECT_PROBE", value}});
  }

  ConnectionMemo memo_;
  std::ostringstream err_;
};

TEST_F(ProcessConnection, SkipProbeInAnyLetterCase) {
  // Nothing listens on port 1: a probe would fail, so success shows that none
  // was made.
  auto res = ConnectWithFallback("https://127.0.0.1:1", seconds(1), Skip("TRUE"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Mode, kModeTLSSelfSigned);
  auto plain = ConnectWithFallback("http://127.0.0.1:1", seconds(1), Skip("TRUE"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Mode, kModePlaintext);
}

TEST_F(ProcessConnection, WarnsOnceForUnprotectedNonLoopbackConnections) {
  ASSERT_TRUE(ConnectWithFallback("example.invalid:8443", seconds(1), Skip()));
  ASSERT_TRUE(ConnectWithFallback("example.invalid:8443", seconds(1), Skip()));
  ASSERT_TRUE(ConnectWithFallback("http://example.invalid", seconds(1), Skip()));
  for (const char* local : {"localhost:9090", "http://127.0.0.1:1", "https://[::1]:1",
                            "HTTPS://127.1:1", "http://2130706433:1", "0x7f.0.0.1:1"}) {
    ASSERT_TRUE(ConnectWithFallback(local, seconds(1), Skip()));
  }
  EXPECT_EQ(
      err_.str(),
      "Warning: connection to https://example.invalid:8443 uses mode tls-self-signed: the "
      "server's certificate is not verified\n"
      "Warning: connection to http://example.invalid:80 uses mode plaintext: requests and the "
      "API key travel unencrypted\n");
}

// Each memo keeps its own connection and warnings; without one every call
// connects anew.
TEST_F(ProcessConnection, EachMemoKeepsItsOwn) {
  auto first = createHTTPClientWithTimeout("example.invalid:1", seconds(5), Skip());
  ConnectOptions other = Skip();
  ConnectionMemo second;
  other.memo = &second;
  auto again = createHTTPClientWithTimeout("http://example.invalid:2", seconds(5), other);
  ASSERT_TRUE(first && again);
  EXPECT_NE(first->Client.Channel(), again->Client.Channel());
  EXPECT_EQ(again->Address, "http://example.invalid:2");
  other.memo = nullptr;
  auto fresh = createHTTPClientWithTimeout("example.invalid:1", seconds(5), other);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->Client.Channel(), first->Client.Channel());
  EXPECT_EQ(err_.str(),
            "Warning: connection to https://example.invalid:1 uses mode tls-self-signed: the "
            "server's certificate is not verified\n"
            "Warning: connection to http://example.invalid:2 uses mode plaintext: requests and "
            "the API key travel unencrypted\n"
            "Warning: connection to https://example.invalid:1 uses mode tls-self-signed: the "
            "server's certificate is not verified\n");
}

TEST_F(ProcessConnection, MadeOnceFirstCallWins) {
  auto first = createHTTPClientWithTimeout("http://127.0.0.1:1", seconds(5), Skip());
  auto second = createHTTPClientWithTimeout("https://127.0.0.2:2", seconds(60), Skip());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Client.Channel(), second->Client.Channel());
  EXPECT_EQ(second->Address, "http://127.0.0.1:1");
  EXPECT_EQ(second->Client.Timeout(), seconds(5));
  auto third = createHTTPClientWithTimeout("other", kDefaultRequestTimeout, Skip());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Client.Channel(), first->Client.Channel());
}

// The failure is an error value, printed by the root as it stands: the same
// first error on every call, with that call's address, and nothing written
// here.
TEST_F(ProcessConnection, FailureIsTheSameErrorOnEveryCall) {
  auto res = createHTTPClientWithTimeout("", seconds(1), Opts());
  ASSERT_FALSE(res);
  // A later caller is not given a second attempt, only the same failure.
  auto again = createHTTPClientWithTimeout("http://127.0.0.1:1", seconds(1), Skip());
  ASSERT_FALSE(again);
  EXPECT_EQ(res.error().message(),
            "Failed to establish connection to : invalid server address \"\": server address "
            "cannot be empty");
  EXPECT_EQ(again.error().message(),
            "Failed to establish connection to http://127.0.0.1:1: invalid server address \"\": "
            "server address cannot be empty");
  const auto* own = again.error().As<StandaloneLine>();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->line, again.error().message() + "\n");
  EXPECT_EQ(err_.str(), "");
}

}  // namespace
}  // namespace velmora::net
