// `velmora doctor` against the fake model provider.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_provider.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

using fakes::FakeProvider;
using fakes::FakeRoute;

// Runs the built program's `doctor` command as a child process and checks its exit status, both
// output streams and the requests that reached a fake HTTP server. Most tests here start a fake,
// pass its URL through the helper below and then read back what the fake recorded. The helper puts
// the program and subcommand ahead of the arguments and gives each run a fresh home directory that
// lives until the process has ended. It adds valueless entries for the proxy and API key variables
// only where the caller set none, so a test's own settings win over these defaults.
ProcessResult Doctor(std::vector<std::string> args,
                     std::map<std::string, std::optional<std::string>> env = {}) {
  TempDir home;
  args.insert(args.begin(), "doctor");
  args.insert(args.begin(), BuiltProgram("velmora"));
  env["VELMORA_HOME_DIR"] = home.path();
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                        "NO_PROXY", "all_proxy", "ALL_PROXY", "VELMORA_CRED_API_KEY"}) {
    env.try_emplace(v, std::nullopt);
  }
  return RunProcess(args, {.env = env});
}

TEST(DoctorE2E, NoProbeSendsNothing) {
  FakeProvider fake;
  auto r = Doctor({"llm", fake.url("/v1/chat/completions"), "--no-probe"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Doctor kind=llm raw=\"" + fake.url("/v1/chat/completions") +
                                "\"\nProvider: <unknown>; rerun with --provider TYPE before using "
                                "a create suggestion\n\n[1]\n  endpoint_url: " +
                                fake.url("/v1") + "\n"))
      << r.out;
  // With the provider unknown there is nothing to base a create suggestion on, so the output must
  // not offer one.
  EXPECT_EQ(r.out.find("create_cmd"), std::string::npos);
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(DoctorE2E, OllamaBannerGivesTheProvider) {
  FakeProvider fake;
  // The root page's banner text is the only hint given; the command line names no provider, so the
  // result has to be inferred from this reply.
  fake.Route("GET /", {200, "Ollama is running", 0, {}});
  auto r = Doctor({"llm", fake.url()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Provider: OLLAMA (inferred)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Fingerprint: OLLAMA\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    velmora llm create \\\n"), std::string::npos) << r.out;
  // Each request has to carry the doctor's own user agent. A missing header makes at() throw,
  // which fails the test as well.
  for (const auto& q : fake.Requests()) {
    EXPECT_EQ(q.headers.at("user-agent"), "velmora doctor") << q.path;
  }
}

TEST(DoctorE2E, CredentialsAndQueriesNeverPrinted) {
  FakeProvider fake;
  // The URL carries a secret in two places, the user info before the host and the query. The
  // echoed URL drops the first without a trace and replaces the second with a marker.
  std::string raw =
      "http://u:pw@127.0.0.1:" + std::to_string(fake.port()) + "/v1/embeddings?key=s3cret";
  auto r = Doctor({"embedder", raw, "--no-probe", "--verbose"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("raw=\"" + fake.url("/v1/embeddings") + "?<query-redacted>\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Warning: endpoint query parameters were discarded because they may "
                       "contain credentials; the original URL may remain in shell history. Use "
                       "--cred-api-key-prompt and rotate any exposed key\n"),
            std::string::npos);
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.out.find("u:pw"), std::string::npos);
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
}

// One fake serves the whole table, so the single check after the loop covers each case: a refused
// command must not have sent even one request.
TEST(DoctorE2E, FlagConflictsAreRefusedBeforeAnyRequest) {
  FakeProvider fake;
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // The cases also pin the order of the checks. `--probe-dialect` alone fails on the provider;
  // adding the provider moves the error to the model, and adding the model moves it to the
  // credentials. Combined with `--no-probe` it fails on that conflict first, although the provider
  // is missing too. In the last two, a URL of only blanks and quote characters counts as absent,
  // while one holding just a fragment counts as invalid.
  const Case cases[] = {
      {{"llm", fake.url(), "--cred-api-key", "k"},
       "Error: credential flags are supported only for authenticated DashScope or Gemini probes\n"},
      {{"llm", fake.url(), "--probe-dialect", "--no-probe"},
       "Error: --probe-dialect cannot be combined with --no-probe\n"},
      {{"llm", fake.url(), "--probe-dialect", "--max-probe", "0"},
       "Error: --probe-dialect requires --max-probe greater than zero\n"},
      {{"llm", fake.url(), "--probe-dialect"},
       "Error: --probe-dialect is supported only for DashScope endpoints\n"},
      {{"llm", fake.url(), "--probe-dialect", "--provider", "dashscope"},
       "Error: --probe-dialect requires --model\n"},
      {{"llm", fake.url(), "--probe-dialect", "--provider", "dashscope", "--model", "m"},
       "Error: --probe-dialect requires API key credentials\n"},
      {{"embedder", fake.url(), "--gemini-api-backend", "developer"},
       "Error: gemini endpoint flags require an embedder endpoint with provider GEMINI\n"},
      {{"embedder", fake.url(), "--provider", "gemini"},
       "Error: custom Gemini endpoints require --gemini-api-backend developer or "
       "--gemini-api-backend google-cloud\n"},
      {{"embedder", fake.url(), "--provider", "gemini", "--gemini-api-backend", "developer",
        "--gemini-location", "eu"},
       "Error: --gemini-location is valid only with --gemini-api-backend google-cloud\n"},
      {{"embedder", fake.url(), "--provider", "gemini", "--gemini-api-backend", "google-cloud",
        "--cred-api-key", "k"},
       "Error: gemini Google Cloud uses server-side ADC; API key credentials can probe only the "
       "Developer API backend\n"},
      {{"embedder", fake.url(), "--provider", "gemini", "--gemini-api-backend", "developer",
        "--cred-api-key", "k", "--no-probe"},
       "Error: gemini credential probing cannot be combined with --no-probe\n"},
      {{"llm", "  '\"\"`  "}, "Error: raw url is required\n"},
      {{"llm", "#x"}, "Error: invalid raw url\n"},
  };
  for (const auto& c : cases) {
    auto r = Doctor(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    // The whole of stderr is compared, so an extra warning or usage text would fail the case.
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(fake.Requests().empty());
}

// Following the redirect could hand the API key to another address. The 302 is instead reported as
// the probe's result, and the command still ends with status 0.
TEST(DoctorE2E, CredentialedProbeDoesNotFollowARedirect) {
  FakeProvider fake;
  // No model is passed on the command line, so this path contains the one the doctor chooses
  // itself.
  fake.Route("POST /v1beta/models/gemini-embedding-2:embedContent",
             {302, "", 0, {{"Location", "/stolen"}}});
  auto r = Doctor({"embedder", fake.url("/v1beta"), "--provider", "GEMINI", "--gemini-api-backend",
                   "developer", "--cred-api-key", "k-123", "--verbose"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP 302"), std::string::npos) << r.out;
  int posts = 0;
  for (const auto& q : fake.Requests()) {
    EXPECT_NE(q.path, "/stolen");
    if (q.method == "POST") {
      ++posts;
      EXPECT_EQ(q.headers.at("x-goog-api-key"), "k-123");
      // Pins the request body's exact length, so a change to the probe's payload shows up here.
      EXPECT_EQ(q.body.size(), 123u);
    }
  }
  // Exactly one POST means the redirect led neither to a second attempt nor to a repeat of the
  // credentialed call.
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(r.out.find("k-123"), std::string::npos);
}

TEST(DoctorE2E, FingerprintKeepsFourInFlightUnderLatency) {
  // The delay makes requests overlap long enough for the peak to be seen; with instant replies one
  // could finish before the next starts. At four in flight, 26 requests need at least seven
  // rounds, or about 1.4 seconds.
  FakeProvider fake({.defaultDelayMs = 200});
  // A probe budget of 0 leaves just the fingerprint requests to be counted.
  auto r = Doctor({"llm", fake.url("/openai/v1/chat/completions"), "--max-probe", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fake.Requests().size(), 26u);
  EXPECT_EQ(fake.HighWater(), 4);
}

TEST(DoctorE2E, ProxiesFromEitherSpellingButNeverForLoopback) {
  FakeProvider target;
  FakeProvider proxy;
  // Both spellings point at the proxy, yet the target is on loopback, so the proxy must see
  // nothing and the target must get the requests directly.
  auto direct = Doctor({"llm", target.url(), "--max-probe", "0"},
                       {{"HTTP_PROXY", proxy.url()}, {"http_proxy", proxy.url()}});
  ASSERT_EQ(direct.status, 0) << direct.err;
  EXPECT_TRUE(proxy.Requests().empty());
  EXPECT_EQ(target.Requests().size(), 13u);

  // The .invalid domain is reserved and never resolves, so these requests can only have arrived
  // through the proxy. Only the upper-case variable is set this time.
  auto viaProxy = Doctor({"llm", "http://models.example.invalid", "--max-probe", "0"},
                         {{"HTTP_PROXY", proxy.url()}});
  ASSERT_EQ(viaProxy.status, 0) << viaProxy.err;
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 13u);
  // A client talking to an HTTP proxy puts the absolute URL in the request line, which is why the
  // recorded path starts with the scheme and host.
  EXPECT_TRUE(seen[0].path.starts_with("http://models.example.invalid/")) << seen[0].path;
}

TEST(DoctorE2E, InsecureReachesASelfSignedServer) {
  FakeProvider fake({.tls = true});
  fake.Route("GET /info", {200, "{\"model_id\":\"bge\"}", 0, {}});
  // Without `--insecure` the certificate check stops the fingerprint from being read. The second
  // run differs only in that flag, so the flag alone must explain the changed result.
  auto strict = Doctor({"embedder", fake.url(), "--max-probe", "0"});
  EXPECT_EQ(strict.out.find("Fingerprint: TEI"), std::string::npos) << strict.out;
  auto lax = Doctor({"embedder", fake.url(), "--max-probe", "0", "--insecure"});
  EXPECT_NE(lax.out.find("Fingerprint: TEI\n"), std::string::npos) << lax.out;
  EXPECT_NE(lax.out.find("Provider: TEI (inferred)\n"), std::string::npos);
}

// No probe budget, given as 0 or as a negative number, skips the probes
// and says so.
TEST(DoctorE2E, NoProbeBudgetSkips) {
  FakeProvider fake;
  for (const char* budget : {"0", "-1"}) {
    auto r =
        Doctor({"llm", fake.url("/v1"), "--provider", "vllm", "--max-probe", budget, "--verbose"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  probe:        <skipped>\n"), std::string::npos) << budget << r.out;
    EXPECT_EQ(r.out.find("<not attempted>"), std::string::npos) << budget;
  }
}

// Nothing is expected to listen on port 1. A failed probe is a finding to report and not a failure
// of the command, hence status 0.
TEST(DoctorE2E, RefusedConnectionIsAFailLine) {
  auto r = Doctor({"llm", "http://127.0.0.1:1/v1", "--provider", "vllm", "--max", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  probe:        FAIL ("), std::string::npos) << r.out;
}

// With too little address space for its worker threads the doctor ends with
// a clear error and status 1, never by abort, whatever the limit; with
// enough it runs through.
TEST(DoctorE2E, WorkersThatCannotStartEndTheCommand) {
  TempDir home;
  for (int kb : {60000, 100000, 120000, 200000, 300000}) {
    const std::string limit = std::to_string(kb);
    // The shell lowers its own limit and then becomes the program through exec, so the limit
    // carries over and the status is the program's own. The argument after the script fills $0 and
    // the rest fill $@. `ulimit -v` counts in KiB, so 60000 is about 59 MiB.
    auto r = RunProcess(
        {"/bin/sh", "-c", "ulimit -v " + limit + " && exec \"$0\" \"$@\"", BuiltProgram("velmora"),
         "doctor", "llm", "http://127.0.0.1:1/v1/chat/completions", "--timeout", "1s"},
        {.env = {{"VELMORA_HOME_DIR", home.path()}}});
    // How much memory is enough depends on the machine, so a run that succeeds is accepted at
    // whichever limit it happens.
    if (r.status == 0) continue;
    EXPECT_EQ(r.status, 1) << limit << ": " << r.err;
    // The TLS library may complain first, on a line of its own.
    const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    // The search for the last line starts before the final newline: in "a\nb\n" it finds the
    // newline at index 1 and leaves "b\n". With a single line nothing is found, and npos + 1 wraps
    // to 0, which keeps the whole text.
    EXPECT_TRUE(last == "Error: failed to start worker: resource temporarily unavailable\n" ||
                last == "Error: out of memory\n")
        << limit << ": " << r.err;
    EXPECT_EQ(r.out, "") << limit;
  }
}

}  // namespace
}  // namespace velmora::testing
