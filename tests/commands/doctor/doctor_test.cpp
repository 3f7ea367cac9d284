// The doctor's pure parts: raw-URL parsing, provider inference, candidates,
// ranking, durations and the create commands.
#include "commands/doctor/doctor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/context.h"
#include "net/url.h"

namespace velmora::commands::doctor {
namespace {

// Runs each raw URL through the parser and compares either the display form with the notes, or the
// exact error text. A missing scheme becomes http for localhost and https for the other hosts in
// the table, and a note says so. The display form drops the user and password and puts a marker in
// place of the query, so that neither secret reaches the output.
TEST(DoctorParseRawURL, EdgeCases) {
  struct Case {
    const char* raw;
    const char* display;  // nullptr: an error is expected
    const char* err;
    std::vector<std::string> notes;
  };
  const std::string noScheme = "input had no scheme; tried https/http variants";
  const std::string fragment =
      "input contained a fragment; fragments are never sent in HTTP requests";
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/chat/completions",
       "http://127.0.0.1:8080/v1/chat/completions",
       nullptr,
       {}},
      {"localhost:11434/api/tags", "http://localhost:11434/api/tags", nullptr, {noScheme}},
      {"LOCALHOST:11434", "http://LOCALHOST:11434", nullptr, {noScheme}},
      {"api.openai.com/v1", "https://api.openai.com/v1", nullptr, {noScheme}},
      {"//api.example.com:8443/x", "https://api.example.com:8443/x", nullptr, {noScheme}},
      {"https://u:pw@h.example/v1/embeddings?key=s3cret",
       "https://h.example/v1/embeddings?<query-redacted>",
       nullptr,
       {}},
      {"https://h.example/a%2Fb/c", "https://h.example/a%2Fb/c", nullptr, {}},
      {"https://h.example/a b", "https://h.example/a%20b", nullptr, {}},
      {"https://h.example/x#frag", "https://h.example/x", nullptr, {fragment}},
      {"#x", nullptr, "invalid raw url", {}},
      {"https://h.example/%zz",
       nullptr,
       "failed to parse url \"https://h.example/%zz\": invalid URL escape \"%zz\"",
       {}},
      {" http://h.example/v1",
       nullptr,
       "failed to parse url \" http://h.example/v1\": first path segment in URL cannot contain "
       "colon",
       {}},
      {"http://h.example:80a/",
       nullptr,
       "failed to parse url \"http://h.example:80a/\": invalid port \":80a\" after host",
       {}},
      {"file:///etc/passwd",
       nullptr,
       "failed to parse url \"file:///etc/passwd\": missing scheme or host",
       {}},
  };
  for (const auto& c : cases) {
    auto got = doctorParseRawURL(c.raw);
    // An error row has no parsed URL to look at, so it checks the message and moves on to the next
    // row.
    if (c.display == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.raw;
      EXPECT_EQ(got.error().message(), c.err) << c.raw;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().message();
    EXPECT_EQ(doctorURLForDisplay(&got->url), c.display) << c.raw;
    EXPECT_EQ(got->notes, c.notes) << c.raw;
  }
}

// The doctor reads URLs with the same rules as the server address: what one
// refuses the other refuses, with the same reason.
TEST(DoctorParseRawURL, AgreesWithTheServerAddressParser) {
  for (const char* url :
       {"https://h%zz.example/v1", "https://h%41.example/v1", "https://a<b.example/v1",
        "https://us er@h.example/v1", "https://[::1]:8080/v1", "https://h.example:8a/v1",
        "https://h.example/a%zz"}) {
    SCOPED_TRACE(url);
    auto doctor = doctorParseRawURL(url);
    auto server = net::ParseURL(url);
    ASSERT_EQ(doctor.has_value(), server.has_value());
    if (server) {
      EXPECT_EQ(doctor->url.host, server->host);
      continue;
    }
    // The server's parser keeps the bare reason as the cause of its error. The doctor puts that
    // reason after its own prefix with the quoted URL, so the expected text is built from the
    // cause and not from the server's whole message.
    ASSERT_NE(server.error().cause(), nullptr);
    EXPECT_EQ(doctor.error().message(), std::string("failed to parse url \"") + url +
                                            "\": " + server.error().cause()->message());
  }
}

// The hint depends on the kind as well as on the URL. The Gemini host gives GEMINI for an embedder
// but nothing for an LLM, while the Voyage host gives VOYAGE even for an LLM. On an unknown host
// the path can decide: /v2/embed/ means COHERE for an embedder, trailing slash included, and
// nothing for an LLM.
TEST(DoctorInferProviderHint, FirstRuleWins) {
  struct Case {
    doctorKind kind;
    const char* url;
    const char* hint;
  };
  const Case cases[] = {
      {shared::kKindEmbedder, "https://dashscope-intl.aliyuncs.com/x", "DASHSCOPE"},
      {shared::kKindEmbedder, "https://generativelanguage.googleapis.com/v1beta", "GEMINI"},
      {shared::kKindLLM, "https://generativelanguage.googleapis.com/v1beta", ""},
      {shared::kKindLLM, "https://api.voyageai.com/v1", "VOYAGE"},
      {shared::kKindLLM, "https://api.cohere.com/v2/chat", ""},
      {shared::kKindReranker, "https://api.cohere.com/v2/rerank", "COHERE"},
      {shared::kKindLLM, "https://api.openai.com/v1", "OPENAI"},
      {shared::kKindLLM, "https://my-litellm.internal/v1", ""},
      {shared::kKindEmbedder,
       "https://proxy.example/api/v1/services/embeddings/text-embedding/"
       "text-embedding",
       "DASHSCOPE"},
      {shared::kKindEmbedder, "https://x.example/v2/embed/", "COHERE"},
      {shared::kKindLLM, "https://x.example/v2/embed", ""},
  };
  for (const auto& c : cases) {
    auto u = parseDoctorURL(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    EXPECT_EQ(doctorInferProviderHint(c.kind, *u).hint, c.hint) << c.kind << " " << c.url;
  }
}

// Takes a URL through the three steps in the order they depend on: generate, drop duplicates,
// filter for display. The result keeps just the endpoint and API path of each candidate, in list
// order, so a test can compare whole lists.
std::vector<std::pair<std::string, std::string>> pairs(doctorKind kind, const std::string& hint,
                                                       const std::string& url, bool verbose) {
  auto u = parseDoctorURL(url);
  EXPECT_TRUE(u.has_value());
  auto list = doctorGenerateCandidatesForModelAndGemini(kind, hint, *u, "", std::nullopt);
  list = doctorDedupCandidates(std::move(list));
  // The filter comes last because it falls back to the list it was given when nothing would be
  // left, and that list must already be free of duplicates.
  list = doctorFilterCandidatesForDisplay(kind, hint, std::move(list), verbose);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : list) out.emplace_back(c.EndpointURL, c.APIPath);
  return out;
}

using P = std::vector<std::pair<std::string, std::string>>;

TEST(DoctorCandidates, SplitsKnownRoutesAndFiltersSpelledOutDefaults) {
  const std::string o = "http://h:1";
  // Row 2 repeats row 1's pair (dropped); row 4 ("/completions") matches too.
  EXPECT_EQ(pairs(shared::kKindLLM, "", o + "/v1/chat/completions", true),
            (P{{o + "/v1/chat/completions", ""},
               {o + "/v1", ""},
               {o + "/v1", "/chat/completions"},
               {o + "/v1/chat", ""},
               {o + "/v1/chat", "/completions"}}));
  // Without --verbose the baseline and the spelled-out default go.
  EXPECT_EQ(pairs(shared::kKindLLM, "", o + "/v1/chat/completions", false),
            (P{{o + "/v1", ""}, {o + "/v1/chat", ""}, {o + "/v1/chat", "/completions"}}));
  // /v1/models is not a route an LLM endpoint is called on, so the path is cut back to /v1 and
  // offered both bare and with /chat/completions.
  EXPECT_EQ(pairs(shared::kKindLLM, "", o + "/v1/models", true),
            (P{{o + "/v1/models", ""}, {o + "/v1", ""}, {o + "/v1", "/chat/completions"}}));
  EXPECT_EQ(pairs(shared::kKindLLM, "OPENAI", o, true), (P{{o, ""}, {o + "/v1", ""}}));
  // Path /v1: nothing survives the filter, so the deduplicated list is shown.
  EXPECT_EQ(pairs(shared::kKindLLM, "", o + "/v1", false),
            (P{{o + "/v1", ""}, {o + "/v1", "/chat/completions"}}));
  // For TEI, /embed is the default path, so the full URL and the spelled-out pair both go and the
  // bare host is left.
  EXPECT_EQ(pairs(shared::kKindEmbedder, "TEI", o + "/embed", false), (P{{o, ""}}));
  // /embedders merely begins like the route /embed and must not be split there; the /v1 forms are
  // offered beside it.
  EXPECT_EQ(pairs(shared::kKindEmbedder, "", o + "/embedders", true),
            (P{{o + "/embedders", ""}, {o + "/v1", ""}, {o + "/v1", "/embeddings"}}));
  // With the COHERE hint the provider's public endpoint is offered too, after the candidates made
  // from the given URL.
  auto cohere = pairs(shared::kKindReranker, "COHERE", o + "/x", true);
  EXPECT_EQ(cohere.back(), (std::pair<std::string, std::string>{"https://api.cohere.com", ""}));
  // The query takes no part.
  EXPECT_EQ(pairs(shared::kKindEmbedder, "", o + "/v1/embeddings?key=s", true),
            pairs(shared::kKindEmbedder, "", o + "/v1/embeddings", true));
}

// Confirmed "c" comes first, then the reachable "a" with score 5. The two unprobed candidates tie
// at score 1, and the URL breaks the tie: "a" goes before "b" although "b" came first in the
// input, so the order does not depend on how the list was filled.
TEST(DoctorRanking, ConfirmedThenReachableThenScore) {
  std::vector<doctorCandidate> list(4);
  list[0].EndpointURL = "b";
  list[0].Score = 1;
  list[1].EndpointURL = "a";
  list[1].Score = 5;
  list[1].Probe = doctorProbeResult{.Reachable = true};
  list[2].EndpointURL = "c";
  list[2].Score = 9;
  list[2].Probe = doctorProbeResult{.Reachable = true, .Confirmed = true};
  list[3].EndpointURL = "a";
  list[3].Score = 1;
  doctorRankCandidates(list);
  EXPECT_EQ(list[0].EndpointURL, "c");
  EXPECT_EQ(list[1].EndpointURL, "a");
  EXPECT_EQ(list[1].Score, 5);
  EXPECT_EQ(list[2].EndpointURL, "a");
  EXPECT_EQ(list[3].EndpointURL, "b");
}

// Durations below a second are cut to whole milliseconds, not rounded: 153.9 ms reads 153ms. From
// a minute on, the seconds stay visible even when they are zero, as in 1m0s.
TEST(DoctorOutputPieces, DurationsQuotingAndCreateCommand) {
  using namespace std::chrono;
  EXPECT_EQ(doctorFormatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(doctorFormatDuration(microseconds(153'900)), "153ms");
  EXPECT_EQ(doctorFormatDuration(seconds(2)), "2s");
  EXPECT_EQ(doctorFormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(doctorFormatDuration(seconds(60)), "1m0s");
  EXPECT_EQ(doctorShellQuote(""), "''");
  // A single quote cannot stand inside a single-quoted shell word, so the word is closed, the
  // quote is added in double quotes, and the word is opened again.
  EXPECT_EQ(doctorShellQuote("it's"), "'it'\"'\"'s'");

  doctorCandidate c;
  c.EndpointURL = "http://h/v'1";
  c.APIPath = "/embed";
  // The hint "tei" comes out in capitals as the provider type, and the endpoint's quote is escaped
  // for the shell. Values the doctor cannot know stay as placeholders, and the key is asked for by
  // a prompt, so it does not end up in the shell history.
  EXPECT_EQ(doctorSuggestedCreateCommandLines(shared::kKindEmbedder, "tei", c, ""),
            (std::vector<std::string>{
                "velmora embedder create \\", "  --display-name '<DISPLAY_NAME>' \\",
                "  --provider-type TEI \\", "  --endpoint-url 'http://h/v'\"'\"'1' \\",
                "  --api-path '/embed' \\", "  --model-identifier '<MODEL_IDENTIFIER>' \\",
                "  --dimensionality <DIMENSIONALITY> \\", "  --cred-api-key-prompt"}));
  // Without a provider, or with one that does not serve this kind, such as COHERE for an LLM,
  // there are no lines at all rather than a command that could not work.
  EXPECT_TRUE(doctorSuggestedCreateCommandLines(shared::kKindLLM, "", c, "").empty());
  EXPECT_TRUE(doctorSuggestedCreateCommandLines(shared::kKindLLM, "COHERE", c, "").empty());
}

// A provider (or the transport) that quotes the key it was sent.
class echoingClient : public doctorHTTPClient {
 public:
  explicit echoingClient(bool fail) : fail_(fail) {}
  Result<doctorHTTPResponse> Do(const net::Context&, std::string_view, const std::string&,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string&, size_t, bool) override {
    // Collects the request headers, including the one that carries the key, to quote them back in
    // the reply.
    std::string sent;
    for (const auto& [k, v] : headers) sent += " " + k + "=" + v;
    // The key can come back in two ways: in the transport's error text, or in the body of a 500
    // reply.
    if (fail_) return Fail(fmt::format("connection reset after sending{}", sent));
    return doctorHTTPResponse{500, "{\"error\": \"bad" + sent + "\"}"};
  }

 private:
  bool fail_;
};

// The key holds a quote and a control byte, which some ways of printing would escape. Looking for
// "SECRET", a plain piece in its middle, finds a leak even when the rest of the key was changed on
// the way.
TEST(DoctorRedaction, ProbeTextsNeverShowTheKey) {
  const std::string key = "AIza-SECRET'key\x01tail";
  for (bool fail : {true, false}) {
    echoingClient client(fail);
    doctorCandidate c{.EndpointURL = "https://generativelanguage.googleapis.com",
                      .APIPath = "/v1beta"};
    // This suggestion makes the probe send the key in the x-goog-api-key header, which the check
    // on the failed call relies on.
    c.Gemini = doctorGeminiSuggestion{.Backend = 1, .Auth = "api-key"};
    ASSERT_TRUE(doctorProbeCandidatesWithCredentials(net::Context::Background(),
                                                     shared::kKindEmbedder, client, {&c},
                                                     {.apiKey = key}, std::chrono::seconds(1)));
    ASSERT_TRUE(c.Probe.has_value());
    // Error and details are searched as one text, so a leak in either place fails the test.
    const std::string text = (c.Probe->Err ? c.Probe->Err->message() : "") + c.Probe->Details;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    // The failed call must also show the marker after the header name. This proves that the key
    // did reach the client and was replaced, and that the test does not pass merely because
    // nothing was sent.
    if (fail) {
      EXPECT_NE(text.find("x-goog-api-key=[REDACTED]"), std::string::npos) << text;
    }
  }
}

// The slash that ends the base and the one that starts the path become one. A path without a
// leading slash is refused, not repaired, and two queries are refused because there is no clear
// way to merge them.
TEST(DoctorJoin, EndpointAndAPIPath) {
  EXPECT_EQ(*joinDoctorEndpointAndPath("https://h/base/", "/v1beta"), "https://h/base/v1beta");
  EXPECT_EQ(joinDoctorEndpointAndPath("https://h", "v1").error().message(),
            "invalid API path \"v1\"");
  EXPECT_EQ(joinDoctorEndpointAndPath("https://h?a=1", "/x?b=2").error().message(),
            "endpoint URL and API path cannot both contain query parameters");
}

}  // namespace
}  // namespace velmora::commands::doctor
