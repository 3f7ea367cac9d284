/*
 * Runs the TUF refresh against a recorded public repository, a recorded chain of roots and
 * repositories signed on the spot, and checks what is accepted and how each refusal is worded.
 * Fetcher closures serve the files, and the clock is an input, so recorded metadata can be tested
 * both before and after it expires. The rollback tests add an in-memory cache that carries trusted
 * versions from one refresh to the next. The last tests go through FetchTrustedRoot with a local
 * HTTP server, a cache on disk and a context that can be cancelled.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/environ.h"
#include "base/error.h"
#include "fakes/http_fixture.h"
#include "host/http_client.h"
#include "net/context.h"
#include "tuf_repo.h"
#include "upgrade/settings.h"
#include "upgrade/tuf.h"
#include "upgrade/tuf_internal.h"
#include "upgrade_test_util.h"

namespace velmora::upgrade {
namespace {

using namespace testutil;
using nlohmann::json;
using tuf::Metadata;

const std::string kFixtures = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/tuf";
const std::string kPublic = kFixtures + "/public-2025-02";

// timegm reads the fields as UTC, so the result doesn't depend on the machine's time zone. tm
// counts years from 1900 and months from 0: At(2025, 2, 16) sets tm_year to 125 and tm_mon to 1.
std::chrono::system_clock::time_point At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Files by name from a directory, with tampering by name.
struct FileRepo {
  std::string dir;
  // Keys include the subdirectory, as in "metadata/timestamp.json". The function gets the file's
  // bytes and returns those to serve.
  std::map<std::string, std::function<std::string(std::string)>> tamper;
  std::vector<std::string> fetched;

  // The closure keeps a pointer to this object, so the FileRepo must outlive the RefreshInput that
  // holds it.
  tuf::Fetcher Fetcher(std::string sub) {
    return
        [this, sub](const std::string& name, std::uint64_t) -> Result<std::optional<std::string>> {
          fetched.push_back(sub + name);
          std::string path = dir + "/" + sub + name;
          // An absent file is a success holding an empty optional, which keeps "not there" apart
          // from a failed fetch.
          if (!fs::exists(path)) return std::optional<std::string>();
          std::string data = ReadFile(path);
          if (auto it = tamper.find(sub + name); it != tamper.end()) data = it->second(data);
          return std::optional<std::string>(data);
        };
  }
};

// The load and store hooks stay unset, so each refresh starts from the initial root with no
// versions remembered from an earlier one.
tuf::RefreshInput PublicInput(FileRepo& repo, std::chrono::system_clock::time_point now) {
  tuf::RefreshInput in;
  in.trusted_root = ReadFile(kPublic + "/initial_root.json");
  in.now = now;
  in.fetch = repo.Fetcher("metadata/");
  in.fetch_target = repo.Fetcher("targets/");
  return in;
}

TEST(TufPublicRepositoryTest, AcceptedAtItsClockRefusedAfterTheTimestampExpires) {
  FileRepo repo{kPublic};
  auto root = tuf::Refresh(PublicInput(repo, At(2025, 2, 9, 12, 2, 8)));
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(host::Sha256Hex(*root),
            "f44a1b88128e55ebfb62189becbc0fa48d4ec9915c65ac54ba0e46a008b12d5b");

  // Midnight on the 16th is 4 h 39 min 23 s after the expiry in the message. The files are the
  // same as above, so only the clock can cause the refusal.
  auto late = tuf::Refresh(PublicInput(repo, At(2025, 2, 16)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "timestamp metadata version 272 expired at 2025-02-15T19:20:37Z");
}

TEST(TufPublicRepositoryTest, TamperedFilesAreRefused) {
  // Flipping one bit keeps the length, so the target passes the length check and fails on its
  // hash. The second case appends a space instead, making 4538 bytes of 4537, and fails on length.
  auto flipByte = [](std::string s) {
    s[s.size() / 2] ^= 1;
    return s;
  };
  // The two metadata cases edit a value inside "signed" and keep the old signatures, so none of
  // them is valid any more. The timestamp role needs 1 signature and the targets role 3.
  struct Case {
    std::string file;
    std::function<std::string(std::string)> change;
    std::string error;
  } cases[] = {
      {"targets/f44a1b88128e55ebfb62189becbc0fa48d4ec9915c65ac54ba0e46a008b12d5b.trusted_root.json",
       flipByte, "target trusted_root.json does not match its sha256 hash"},
      {"targets/f44a1b88128e55ebfb62189becbc0fa48d4ec9915c65ac54ba0e46a008b12d5b.trusted_root.json",
       [](std::string s) { return s + " "; },
       "target trusted_root.json has length 4538, expected 4537"},
      {"metadata/timestamp.json",
       [](std::string s) {
         json j = json::parse(s);
         j["signed"]["version"] = 273;
         return j.dump();
       },
       "timestamp metadata version 273 has 0 valid signatures of the 1 required"},
      {"metadata/11.targets.json",
       [](std::string s) {
         json j = json::parse(s);
         j["signed"]["targets"]["trusted_root.json"]["length"] = 1;
         return j.dump();
       },
       "targets metadata version 11 has 0 valid signatures of the 3 required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    FileRepo repo{kPublic};
    repo.tamper[c.file] = c.change;
    auto r = tuf::Refresh(PublicInput(repo, At(2025, 2, 9, 12, 2, 8)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Root versions 13 to 15 continue the public chain from 12.
tuf::Fetcher RootHistory(std::map<int, std::function<std::string(std::string)>> tamper = {}) {
  return [tamper](const std::string& name, std::uint64_t) -> Result<std::optional<std::string>> {
    // stoi stops at the first non-digit, so "13.root.json" gives 13. Tampering is looked up by
    // this requested number, not by the version inside the file.
    int v = std::stoi(name);
    std::string path = kFixtures + "/root-history/" + name;
    // 12.root.json is in the directory, but it is the tests' starting point, so it is reported
    // absent like a version past the end of the chain.
    if (v <= 12 || !fs::exists(path)) return std::optional<std::string>();
    std::string data = ReadFile(path);
    if (auto it = tamper.find(v); it != tamper.end()) data = it->second(data);
    return std::optional<std::string>(data);
  };
}

TEST(TufRootRotationTest, ChainOfRealRootsEndsTrustingTheLast) {
  auto start = tuf::ParseMetadata(ReadFile(kFixtures + "/root-history/12.root.json"), "root");
  ASSERT_TRUE(start);
  // Collects the version of each root passed to the callback. The order matters: 13, 14, 15 shows
  // that each step was handed over in turn, not just the last.
  std::vector<std::uint64_t> persisted;
  auto end = tuf::UpdateRoot(*start, RootHistory(), At(2026, 1, 1),
                             [&](const Metadata& m) { persisted.push_back(m.signed_["version"]); });
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(end->signed_["version"], 15);
  EXPECT_EQ(persisted, (std::vector<std::uint64_t>{13, 14, 15}));

  // The same chain about ten hours after root 15 expires. The error names version 15, so the walk
  // reached the end of the chain before expiry refused it. A null callback means nothing is
  // persisted.
  auto expired = tuf::UpdateRoot(*start, RootHistory(), At(2026, 11, 21), nullptr);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "root metadata version 15 expired at 2026-11-20T13:58:18Z")
      << expired.error().message();
}

TEST(TufRootRotationTest, BrokenRootsAreRefused) {
  auto start = tuf::ParseMetadata(ReadFile(kFixtures + "/root-history/12.root.json"), "root");
  ASSERT_TRUE(start);
  auto changeSigned = [](std::string s) {
    json j = json::parse(s);
    j["signed"]["expires"] = "2030-01-01T00:00:00Z";
    return j.dump();
  };
  // Keeps only as many signatures as one less than the old root's threshold.
  auto belowThreshold = [](std::string s) {
    json j = json::parse(s);
    j["signatures"] = json::array({j["signatures"][0], j["signatures"][1]});
    return j.dump();
  };
  // The file is still fetched as version 13 but claims to be 12. The edit also breaks the
  // signatures, and the expected error is about those, not about the version number.
  auto renumbered = [](std::string s) {
    json j = json::parse(s);
    j["signed"]["version"] = 12;
    return j.dump();
  };
  struct Case {
    std::function<std::string(std::string)> change;
    std::string error;
  } cases[] = {
      {changeSigned, "root metadata version 13 has 0 valid signatures of the 3 required"},
      {belowThreshold, "root metadata version 13 has "},
      {renumbered, "root metadata version 12 has 0 valid signatures of the 3 required"},
  };
  for (const auto& c : cases) {
    auto r = tuf::UpdateRoot(*start, RootHistory({{13, c.change}}), At(2026, 1, 1), nullptr);
    ASSERT_FALSE(r);
    // The start and end are compared separately because belowThreshold leaves the number of valid
    // signatures open: it keeps two signatures without checking whose they are.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with("valid signatures of the 3 required"));
  }
}

struct Cache {
  std::map<std::string, std::string> files;
};

// The closures hold references to repo and cache, so both must outlive the input. Files are looked
// up at fetch time, and a later Publish is seen without building the input again.
tuf::RefreshInput OwnInput(OwnRepo& repo, Cache& cache) {
  tuf::RefreshInput in;
  // The root is rebuilt for each call but names the same two keys, so a cache filled by one
  // refresh still fits the next.
  in.trusted_root = repo.Root();
  in.now = At(2026, 1, 1);
  auto from = [&repo](std::string prefix) {
    return [&repo, prefix](const std::string& name,
                           std::uint64_t) -> Result<std::optional<std::string>> {
      auto it = repo.files.find(prefix + name);
      // Publish files no root, so a request for a newer root version ends here and the initial
      // root stays in force.
      if (it == repo.files.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
  };
  in.fetch = from("");
  in.fetch_target = from("targets/");
  in.load = [&cache](const std::string& n) -> std::optional<std::string> {
    auto it = cache.files.find(n);
    if (it == cache.files.end()) return std::nullopt;
    return it->second;
  };
  in.store = [&cache](const std::string& n, std::string_view d) {
    cache.files[n] = std::string(d);
  };
  return in;
}

TEST(TufRollbackTest, OlderMetadataThanTheCachedIsRefused) {
  OwnRepo repo;
  Cache cache;
  // This accepted refresh fills the cache with version 5 of each role, the baseline for the cases
  // below.
  repo.Publish(5, 5, 5);
  auto first = tuf::Refresh(OwnInput(repo, cache));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, repo.target);
  EXPECT_EQ(cache.files["targets/trusted_root.json"], repo.target);

  // Each case gets one step further before it is refused. Timestamp 4 is itself older than 5.
  // Timestamp 6 is newer but names snapshot 4. In the last, timestamp and snapshot are both 6, but
  // the snapshot lists targets 4.
  struct Case {
    int ts, sn, tg;
    std::string error;
  } cases[] = {
      {4, 5, 5, "timestamp metadata version 4 is older than the trusted version 5"},
      {6, 4, 5, "timestamp names snapshot version 4, older than the trusted version 5"},
      {6, 6, 4, "snapshot metadata rolls targets.json back to version 4"},
  };
  for (const auto& c : cases) {
    // Each case works on its own copy, so whatever a refused refresh stores can't raise the
    // trusted versions for the next case.
    Cache copy = cache;
    OwnRepo& r = repo;
    // Publish only adds or overwrites files. Clearing first removes the versioned files of earlier
    // cases, while the keys stay the same.
    r.files.clear();
    r.Publish(c.ts, c.sn, c.tg);
    auto res = tuf::Refresh(OwnInput(r, copy));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.error);
  }
}

TEST(TufRollbackTest, SnapshotAndTargetMismatchesAreRefused) {
  OwnRepo repo;
  Cache cache;
  // The served body is 17 bytes, but the signed metadata gives the length of repo.target.
  repo.Publish(1, 1, 1, R"({"tampered":true})");
  auto r = tuf::Refresh(OwnInput(repo, cache));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("target trusted_root.json has length"))
      << r.error().message();

  // A snapshot file other than the one the timestamp describes.
  OwnRepo other;
  Cache c2;
  other.Publish(1, 1, 1);
  // The extra space leaves the JSON and its signature valid. Only the length recorded in the
  // timestamp, now one byte short, shows that the file changed.
  other.files["1.snapshot.json"] += " ";
  auto s = tuf::Refresh(OwnInput(other, c2));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("snapshot metadata has length"))
      << s.error().message();
}

TEST(FetchTrustedRootTest, OverHTTPWithAnOwnerOnlyCache) {
  REQUIRE_TEST_SEAMS();
  TempDir home;
  // The cache directory comes from the lookup handed in, not the process.
  const std::string cacheHome = home / "cache";
  base::EnvLookup env = [&cacheHome](const char* name) {
    return std::string_view(name) == "XDG_CACHE_HOME" ? cacheHome : std::string();
  };
  // One server for both: the metadata at the top, targets under /targets.
  fakes::HttpFixture repo(fakes::HttpFixture::Handler([](const fakes::HttpFixture::Request& r) {
    // "/timestamp.json" is read from metadata/timestamp.json, while a path under /targets/ already
    // matches the fixture layout.
    std::string path =
        r.target.starts_with("/targets/") ? kPublic + r.target : kPublic + "/metadata" + r.target;
    if (!fs::exists(path)) return fakes::HttpFixture::Reply(404, "Not Found", "");
    return fakes::HttpFixture::Reply(200, "OK", ReadFile(path));
  }));
  UpgradeSettings s;
  s.tuf_repository_url = repo.URL("");
  s.tuf_initial_root = ReadFile(kPublic + "/initial_root.json");
  s.tuf_clock = At(2025, 2, 9, 12, 2, 8);
  auto root = FetchTrustedRoot(s, env, net::Context());
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(host::Sha256Hex(*root),
            "f44a1b88128e55ebfb62189becbc0fa48d4ec9915c65ac54ba0e46a008b12d5b");
  std::string dir = home / "cache/velmora/tuf";
  ASSERT_TRUE(fs::is_directory(dir));
  // The mask 077 picks the group and other bits. Mode 0700 leaves nothing, while 0750 would leave
  // 050 and fail.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms(077), fs::perms::none);

  // Past the timestamp's expiry, the cache does not make the refresh pass.
  s.tuf_clock = At(2025, 2, 20);
  auto late = FetchTrustedRoot(s, env, net::Context());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "failed to get the trusted root: timestamp metadata version 272 expired at "
            "2025-02-15T19:20:37Z");

  // A repository that never answers fails within the request time limit.
  fakes::HttpFixture silent("");
  s.tuf_repository_url = silent.URL("");
  // The clock goes back to a valid time, so expiry can't explain the failure below. The "Get " in
  // the message ties it to the HTTP request.
  s.tuf_clock = At(2025, 2, 9, 12, 2, 8);
  auto none = FetchTrustedRoot(s, env, net::Context());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("failed to get the trusted root: Get "));
}

// The fetch takes the caller's context: cancelled while a request is held,
// it ends at once, not at the request's time limit.
TEST(FetchTrustedRootTest, CancellationEndsAHeldRequestAtOnce) {
  REQUIRE_TEST_SEAMS();
  fakes::HttpFixture silent("");
  UpgradeSettings s;
  s.tuf_repository_url = silent.URL("");
  s.tuf_initial_root = ReadFile(kPublic + "/initial_root.json");
  s.tuf_clock = At(2025, 2, 9, 12, 2, 8);
  auto [ctx, cancel] = net::Context().WithCancel();
  // Waits until the server has seen the request, so the cancellation hits one that is really being
  // held. The 10 s bound keeps the thread from polling forever if no request comes.
  std::thread canceller([&silent, cancel = cancel] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (silent.RequestLines().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto none = FetchTrustedRoot(s, base::EnvLookup([](const char*) { return std::string(); }), ctx);
  auto took = std::chrono::steady_clock::now() - started;
  // The join must come before the assertions: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(none);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(none.error().message().starts_with("failed to get the trusted root: Get "))
      << none.error().message();
  // The ending tells cancellation from a time limit, since the silent server test above expects
  // the same beginning.
  EXPECT_TRUE(none.error().message().ends_with(": request canceled")) << none.error().message();
}

}  // namespace
}  // namespace velmora::upgrade
