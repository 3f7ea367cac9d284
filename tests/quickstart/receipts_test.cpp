#include "quickstart/receipts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/format.h"
#include "quickstart/run.h"
#include "support/run.h"
#include "support/scoped_env.h"

namespace velmora::quickstart {
namespace {

using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

constexpr const char* kID = "0b8a3c52-6f0e-4d5c-9a57-3f1e2d4c5b6a";

Run sampleRun() {
  const RunSources fixed{.newID = [] { return Result<std::string>(kID); },
                         .now =
                             [] {
                               return base::Timestamp{1765843200, 5};
                             }};
  auto run = NewRun("https://localhost:9090", Plan{"openai", "", true}, fixed);
  return *run;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ValidIDTest, OnlyCanonicalNonNil) {
  EXPECT_TRUE(validID(kID));
  for (const char* bad :
       {"0B8A3C52-6F0E-4D5C-9A57-3F1E2D4C5B6A", "00000000-0000-0000-0000-000000000000",
        "{0b8a3c52-6f0e-4d5c-9a57-3f1e2d4c5b6a}", "urn:uuid:0b8a3c52-6f0e-4d5c-9a57-3f1e2d4c5b6a",
        "0b8a3c526f0e4d5c9a573f1e2d4c5b6a", "", "x"}) {
    EXPECT_FALSE(validID(bad)) << bad;
  }
}

TEST(CanonicalServerURLTest, Forms) {
  const struct {
    std::string in, want;
  } ok[] = {
      {"localhost:9090", "https://localhost:9090"},
      {"HTTPS://Example.COM", "https://example.com:443"},
      {"http://h", "http://h:80"},
      {" https://h:8443/base/// ", "https://h:8443/base"},
      {"https://h///", "https://h:443"},
      {"https://[::1]:9090", "https://[::1]:9090"},
      {"https://h/a%20b/", "https://h:443/a%20b"},
  };
  for (const auto& c : ok) {
    auto got = CanonicalServerURL(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(CanonicalServerURL(*got).value_or("?"), *got);  // a fixed point
  }
  const struct {
    std::string in, want;
  } bad[] = {
      {"ftp://h", "Velmora server URL must use http or https"},
      {"h:/x", "Velmora server URL must use http or https"},
      {"https://user:pw@h",
       "Velmora server URL must not contain credentials, a query, or a fragment"},
      {"https://h/?", "Velmora server URL must not contain credentials, a query, or a fragment"},
      {"https://h/?a=1", "Velmora server URL must not contain credentials, a query, or a fragment"},
      {"https://h/#top", "Velmora server URL must not contain credentials, a query, or a fragment"},
      {"https://h/a%zz", "invalid Velmora server URL"},
      {"", "invalid Velmora server URL"},
      {"https://h:99999", "invalid Velmora server URL"},
  };
  for (const auto& c : bad) {
    auto got = CanonicalServerURL(c.in);
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(ValidateRunTest, RulesInOrder) {
  const std::string other = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  const struct {
    const char* name;
    std::function<void(quickstart::Run&)> spoil;
    std::string want;
  } cases[] = {
      {"version", [](quickstart::Run& r) { r.Version = 2; },
       "invalid quick-start receipt version or run ID"},
      {"server", [](quickstart::Run& r) { r.ServerURL = "https://localhost:9090/"; },
       "invalid server in quick-start receipt"},
      {"steps", [](quickstart::Run& r) { r.Steps.pop_back(); },
       "invalid quick-start plan or steps"},
      {"order", [](quickstart::Run& r) { std::swap(r.Steps[1], r.Steps[2]); },
       "invalid quick-start step order"},
      {"status", [](quickstart::Run& r) { r.Steps[0].Status = "done"; },
       "invalid quick-start step status"},
      {"id", [](quickstart::Run& r) { r.Steps[3].Spec.EmbedderID = "E"; },
       "invalid resource ID in quick-start receipt"},
      {"duplicate",
       [&](quickstart::Run& r) { r.Steps[0].RequestedID = r.Steps[3].RequestedID = other; },
       "duplicate create ID in quick-start receipt"},
      {"ownership",
       [&](quickstart::Run& r) {
         r.Steps[0].CreatedByRun = true;
         r.Steps[0].ResourceID = other;
       },
       "invalid creation ownership in quick-start receipt"},
  };
  for (const auto& c : cases) {
    quickstart::Run r = sampleRun();
    c.spoil(r);
    auto st = validateRun(r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
}

TEST(DecodeRunTest, StrictReading) {
  const std::string good = EncodeRun(sampleRun());
  EXPECT_TRUE(decodeRun(good + "\n \t\n"));
  // Keys in another letter case still name the defined keys.
  std::string upper = good;
  upper.replace(upper.find("\"runId\""), 7, "\"RUNID\"");
  EXPECT_TRUE(decodeRun(upper));

  std::string extra = good;
  extra.insert(1, "\"extra\": 1,");
  EXPECT_EQ(decodeRun(extra).error().message(),
            "invalid quick-start receipt: unknown field \"extra\"");
  EXPECT_EQ(decodeRun(good + "{}").error().message(),
            "invalid trailing data in quick-start receipt");
  EXPECT_TRUE(
      decodeRun("{").error().message().starts_with("invalid quick-start receipt: parse error"))
      << decodeRun("{").error().message();
  EXPECT_EQ(decodeRun("null").error().message(), "invalid quick-start receipt version or run ID");
  EXPECT_EQ(decodeRun("[1]").error().message(),
            "invalid quick-start receipt: cannot unmarshal array into field run of type object");
  std::string typed = good;
  typed.replace(typed.find("\"version\": 1"), 12, "\"version\": \"1\"");
  EXPECT_TRUE(decodeRun(typed).error().message().starts_with("invalid quick-start receipt: "));
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.ClearSudo(); }
  velmora::testing::ScopedEnv env_;
  TempDir tmp_;
  std::string dir() const { return tmp_ / "home/quickstart"; }
};

TEST_F(StoreTest, SavesPrivatelyAndLoadsByCanonicalServer) {
  Store store(dir());
  quickstart::Run run = sampleRun();
  ASSERT_TRUE(store.Save(run));
  const std::string path = dir() + "/" + kID + ".json";
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(ReadFile(path), EncodeRun(run) + "\n");
  for (const char* url : {"https://localhost:9090", "HTTPS://LOCALHOST:9090/", "localhost:9090"}) {
    auto loaded = store.Load(kID, url);
    ASSERT_TRUE(loaded) << url << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, run);
  }
  EXPECT_EQ(store.Load(kID, "https://elsewhere:9090").error().message(),
            "quick-start receipt belongs to a different run or server; select its original "
            "server/profile");
  EXPECT_EQ(store.Load("7d444840-9dc0-11d1-b245-5ffdce74fad2", "https://localhost:9090")
                .error()
                .message()
                .rfind("read quick-start receipt: ", 0),
            0u);
  EXPECT_EQ(store.Load("NOT-AN-ID", "https://localhost:9090").error().message(),
            "run ID must be a canonical UUID");
}

TEST_F(StoreTest, ReceiptsStayValidJSON) {
  Store store(dir());
  quickstart::Run run = sampleRun();
  run.Steps[0].Error = "cut in the middle of \xE2\x82";  // a server text cut mid-character
  ASSERT_TRUE(store.Save(run));
  auto loaded = store.Load(kID, "https://localhost:9090");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Steps[0].Error, "cut in the middle of \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(StoreTest, RefusesToOverwriteAnotherRun) {
  Store store(dir());
  quickstart::Run run = sampleRun();
  ASSERT_TRUE(store.Save(run));
  const std::string path = dir() + "/" + kID + ".json";
  const std::string before = ReadFile(path);

  quickstart::Run later = run;
  later.StartedAt.nanos += 1;
  quickstart::Run otherPlan = run;
  otherPlan.Plan.SpaceName = "Other";
  quickstart::Run otherServer = run;
  otherServer.ServerURL = "https://other:443";
  for (const quickstart::Run* r : {&later, &otherPlan, &otherServer}) {
    EXPECT_EQ(store.Save(*r).error().message(),
              "refusing to overwrite a different quick-start run");
  }
  EXPECT_EQ(ReadFile(path), before);

  // A changed phase of the same run is saved.
  quickstart::Run moved = run;
  moved.Phase = "running";
  EXPECT_TRUE(store.Save(moved));

  // A receipt that does not decode blocks every save of its run.
  WriteFile(path, "{\"version\": 1, \"bogus\": true}");
  EXPECT_EQ(store.Save(run).error().message(),
            "invalid quick-start receipt: unknown field \"bogus\"");
  EXPECT_EQ(ReadFile(path), "{\"version\": 1, \"bogus\": true}");
}

// A save that would write the bytes the file already holds, as the store last
// wrote or read them, writes nothing: the file stays the one renamed into
// place before. Any change, to the run or to the file, is written.
TEST_F(StoreTest, ASaveOfTheBytesAlreadyThereIsSkipped) {
  const std::string path = dir() + "/" + kID + ".json";
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  Store store(dir());
  quickstart::Run run = sampleRun();
  ASSERT_TRUE(store.Save(run));
  const ino_t first = inode();
  ASSERT_NE(first, ino_t{0});
  EXPECT_TRUE(store.Save(run));
  EXPECT_EQ(inode(), first);
  const Store copy = store;  // copies share what the store knows
  EXPECT_TRUE(copy.Save(run));
  EXPECT_EQ(inode(), first);

  quickstart::Run moved = run;
  moved.Phase = "running";
  ASSERT_TRUE(store.Save(moved));
  const ino_t second = inode();
  EXPECT_NE(second, first);
  EXPECT_EQ(ReadFile(path), EncodeRun(moved) + "\n");

  // What a store read is known as well.
  Store fresh(dir());
  auto loaded = fresh.Load(kID, "https://localhost:9090");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(fresh.Save(*loaded));
  EXPECT_EQ(inode(), second);

  // A file that changed or went since is written again.
  WriteFile(path, EncodeRun(run) + "\n");
  EXPECT_TRUE(store.Save(moved));
  EXPECT_EQ(ReadFile(path), EncodeRun(moved) + "\n");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(store.Save(moved));
  EXPECT_EQ(ReadFile(path), EncodeRun(moved) + "\n");
}

TEST_F(StoreTest, SizeLimitCountsTheFinalLineFeed) {
  Store store(dir());
  quickstart::Run run = sampleRun();
  run.Warnings = {"x"};
  const size_t base = EncodeRun(run).size();
  run.Warnings = {std::string(maxReceiptBytes - 1 - base + 1, 'x')};
  ASSERT_EQ(EncodeRun(run).size(), maxReceiptBytes - 1);
  EXPECT_TRUE(store.Save(run));
  run.Warnings[0] += "x";
  EXPECT_EQ(store.Save(run).error().message(), "quick-start receipt is too large");

  const std::string path = dir() + "/" + kID + ".json";
  WriteFile(path, std::string(maxReceiptBytes + 1, ' '));
  EXPECT_EQ(store.Load(kID, "https://localhost:9090").error().message(),
            "quick-start receipt is too large");
}

TEST_F(StoreTest, OperationLockIsExclusiveAndStays) {
  Store store(dir());
  auto first = store.Lock(kID);
  ASSERT_TRUE(first) << first.error().message();
  auto second = store.Lock(kID);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            std::string("quick-start run ") + kID + " is already active in another process");
  EXPECT_TRUE((*first)());
  EXPECT_TRUE((*first)());  // a second release does nothing
  const std::string lockPath = dir() + "/" + kID + ".json.operation.lock";
  EXPECT_TRUE(velmora::testing::PathExists(lockPath));
  EXPECT_EQ(modeOf(lockPath), 0600u);
  auto again = store.Lock(kID);
  EXPECT_TRUE(again);
  EXPECT_EQ(store.Lock("ABC").error().message(), "run ID must be a canonical UUID");
}

}  // namespace
}  // namespace velmora::quickstart
