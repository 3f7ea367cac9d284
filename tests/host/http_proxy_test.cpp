// The proxy rule of the HTTP client.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "host/http_client.h"

namespace velmora::host {
namespace {

// Each row gives the variables, a URL and the proxy expected for it, where an empty string means a
// direct connection.
TEST(ProxyFromEnvironment, OneRuleForBothSpellingsNeverForLoopback) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", "http://up:1"}}, "http://models.example/v1", "http://up:1"},
      {{{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}},
       "http://m.example",
       "http://low:1"},
      {{{"HTTPS_PROXY", "http://up:1"}}, "https://m.example", "http://up:1"},
      {{{"HTTP_PROXY", "http://up:1"}}, "https://m.example", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://127.0.0.1:8080/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://localhost:8080/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://[::1]:8080/x", ""},
      // Loopback however the address is written, and a name that only looks like it.
      {{{"HTTP_PROXY", "http://up:1"}}, "http://127.1:8080/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://0x7f.0.0.1:8080/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://2130706433:8080/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://[::ffff:127.0.0.1]:8080/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://LocalHost:8080/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://ready.localhost:8080/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://127.0.0.1.example:8080/x", "http://up:1"},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "other.example, .corp.example"}},
       "http://api.corp.example/x",
       ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"no_proxy", "*"}}, "http://m.example", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"no_proxy", "x.example"}, {"NO_PROXY", "m.example"}},
       "http://m.example",
       "http://up:1"},
  };
  for (const auto& c : cases) {
    // The variables come from the row's own map, so no row has to change the process environment.
    auto got = ProxyFromEnvironment(c.url, [&](const char* name) {
      auto it = c.env.find(name);
      // A name missing from the map reads as empty, so an unset variable and an empty one look the
      // same to the rule.
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(got, c.want) << c.url;
  }
}

}  // namespace
}  // namespace velmora::host
