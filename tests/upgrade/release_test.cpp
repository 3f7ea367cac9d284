/*
 * Runs checkUpgrade against a fake release service and checks the outcome or the exact error text
 * it gives. The service maps a tag and an asset name to a version, the check compares that version
 * with the running one passed in the options, and the outcome carries what a later download needs.
 * The other tests cover the helpers around it: the hint made from a failed check, the outcome
 * built for a local archive, and the test of a service address.
 */
#include "upgrade/release.h"

#include <utility>

#include <gtest/gtest.h>

#include "fakes/http_fixture.h"
#include "fakes/release_service.h"
#include "upgrade/settings.h"
#include "upgrade_test_util.h"

namespace velmora::upgrade {
namespace {

using fakes::ReleaseService;

// The options hold the address of `svc`, so the service has to stay alive until the check is over.
// The time limit keeps its default unless a test sets it.
ReleaseCheckOptions Options(const ReleaseService& svc, std::string version = "v1.0.0") {
  return ReleaseCheckOptions{.release_service_url = svc.URL(), .git_version = std::move(version)};
}

TEST(CheckUpgradeTest, ComparesTheTagsVersionWithTheRunningOne) {
  REQUIRE_TEST_SEAMS();
  ReleaseService svc;
  // The expected 1.4.0 shows that the "server-v" in front of the number is dropped before the
  // version is compared.
  svc.Add("latest", HostAssetName(), {.version = "server-v1.4.0"});
  svc.Add("v1.0.0", HostAssetName(), {.version = "v1.0.0"});
  svc.Add("old", HostAssetName(), {.version = "0.9.9"});

  auto newer = checkUpgrade("latest", Options(svc));
  ASSERT_TRUE(newer) << newer.error().message();
  EXPECT_TRUE(newer->UpdateAvailable);
  EXPECT_EQ(newer->Latest->String(), "1.4.0");
  EXPECT_EQ(newer->Current->String(), "1.0.0");
  EXPECT_EQ(newer->Tag, "latest");
  // The base address is the service address, then "/tag/", then the tag as given, not the version
  // found: "latest" stays "latest" although it stands for 1.4.0.
  EXPECT_EQ(newer->BaseURL, svc.URL() + "/tag/latest");
  EXPECT_EQ(newer->AssetName, "velmora-linux-amd64.tar.gz");
  EXPECT_EQ(newer->ExecutableName, "velmora-linux-amd64");
  EXPECT_TRUE(newer->LocalSource.empty());

  // One tag holds the running version and the other an older one (0.9.9), so neither equality nor
  // a step back counts as an update.
  for (const char* tag : {"v1.0.0", "old"}) {
    auto same = checkUpgrade(tag, Options(svc));
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_FALSE(same->UpdateAvailable) << tag;
  }
  // A development build is older than every release.
  auto dev = checkUpgrade("old", Options(svc, "dev-abc"));
  // The stamp "dev-abc" is read as 0.0.0-dev-abc, which is below 0.9.9, so even the tag that was
  // too old above is an update here.
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->UpdateAvailable);
  EXPECT_EQ(formatVersionForDisplay(*dev->Current), "dev-abc");
}

TEST(CheckUpgradeTest, Failures) {
  REQUIRE_TEST_SEAMS();
  ReleaseService svc;
  svc.Add("bad", HostAssetName(), {.version = "not-a-version"});
  auto missing = checkUpgrade("v9.9.9", Options(svc));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "version tag 'v9.9.9' not found");

  auto bad = checkUpgrade("bad", Options(svc));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse latest version: "));

  // Both versions are unreadable here, and the error names the current one, which fixes which of
  // the two failures is reported.
  auto current = checkUpgrade("bad", Options(svc, "weird"));
  ASSERT_FALSE(current);
  EXPECT_TRUE(current.error().message().starts_with("failed to parse current version: "));

  // A status that is neither success nor "not found" is reported with its number and the full
  // address asked, which ends in /tag/<tag>/fetch.
  fakes::HttpFixture teapot(fakes::HttpFixture::Reply(418, "Teapot", ""));
  auto odd =
      checkUpgrade("latest", {.release_service_url = teapot.URL(""), .git_version = "1.0.0"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(),
            "unexpected status code 418 from " + teapot.URL("/tag/latest/fetch"));

  // A tag cannot leave its place in the address.
  ASSERT_FALSE(checkUpgrade("../../etc?x", Options(svc)));
  // The slashes become %2F and the question mark %3F, so the whole tag stays one path segment and
  // starts no query; the dots pass through as they are.
  EXPECT_EQ(svc.RequestLines().back(), "GET /tag/..%2F..%2Fetc%3Fx/fetch HTTP/1.1");
}

TEST(CheckUpgradeTest, GivesUpAtTheDeadline) {
  REQUIRE_TEST_SEAMS();
  ReleaseService svc;
  svc.Add("latest", HostAssetName(), {.version = "2.0.0"});
  svc.SetFetchMode(ReleaseService::Mode::kSilent);
  auto opts = Options(svc);
  opts.limit = std::chrono::milliseconds(1000);  // 10 s in the program
  auto started = std::chrono::steady_clock::now();
  auto r = checkUpgrade("latest", opts);
  // At the limit given, well short of the program's own (a loaded machine
  // may add a second or two to the one second).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  // The message is given in seconds, made from the limit set above: 1000 ms reads as "1 seconds".
  EXPECT_EQ(r.error().message(), "network timeout after 1 seconds");
}

// The host named comes from the failed lookup, while the download link comes from the second
// argument. The top-level name .invalid is reserved and never resolves. The link ends in "latest"
// even when the error was about another tag.
TEST(HandleNetworkErrorTest, DNSFailureNamesTheHostElseTheGenericHint) {
  REQUIRE_TEST_SEAMS();
  auto r = checkUpgrade(
      "latest", {.release_service_url = "http://no-such-host.invalid", .git_version = "1.0.0"});
  ASSERT_FALSE(r);
  EXPECT_EQ(handleNetworkError(r.error(), "https://rel.example").message(),
            "✗ DNS resolution failed for no-such-host.invalid\n"
            "  Download the latest binary manually:\n"
            "    https://rel.example/tag/latest");
  EXPECT_EQ(handleNetworkError(Error("version tag 'x' not found"), "https://rel.example").message(),
            "✗ Network error while checking for updates: version tag 'x' not found\n"
            "  Download the latest binary manually:\n"
            "    https://rel.example/tag/latest");
}

TEST(LocalTarballOutcomeTest, NamesTheArchiveByItsFileName) {
  auto o = buildLocalTarballOutcome("/some/dir/velmora-linux-amd64.tar.gz", "b.slsa");
  // With a local archive there is no version to compare: the update counts as available and both
  // versions stay unset, so code that uses them must test them first.
  EXPECT_TRUE(o.UpdateAvailable);
  EXPECT_FALSE(o.Current);
  EXPECT_FALSE(o.Latest);
  EXPECT_EQ(o.AssetName, "velmora-linux-amd64.tar.gz");
  EXPECT_EQ(o.ExecutableName, "velmora-linux-amd64");
  EXPECT_EQ(o.LocalSource, "/some/dir/velmora-linux-amd64.tar.gz");
  EXPECT_EQ(o.LocalBundle, "b.slsa");
  EXPECT_TRUE(o.Tag.empty() && o.BaseURL.empty());
}

TEST(CheckServiceAddressTest, SchemeInAnyLetterCase) {
  for (const char* url :
       {"https://releases.example/x", "HTTPS://releases.example/x", "HttpS://releases.example/x"}) {
    EXPECT_TRUE(CheckServiceAddress(url)) << url;
  }
  // A bare host has no scheme, and "https:/x" has one slash too few, so a matching first word is
  // not enough.
  for (const char* url : {"ftp://releases.example/x", "releases.example/x", "https:/x", ""}) {
    EXPECT_FALSE(CheckServiceAddress(url)) << url;
  }
}

}  // namespace
}  // namespace velmora::upgrade
