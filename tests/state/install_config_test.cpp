/*
 * Pins the install record's whole life: its exact JSON bytes on disk, what reading tolerates or
 * rejects, how schema versions are stepped forward, and how the record's ports combine with a
 * server URL into client addresses. Tests that touch the disk share a fixture with its own
 * directory, and they either write the record through the API or plant raw text at its path before
 * reading back. The migration and JSON output tests work purely in memory. Error texts are
 * compared too, so rewording a message breaks these tests.
 */
#include "state/install_config.h"

#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/state_test_util.h"
#include "support/run.h"
#include "support/scoped_env.h"

namespace velmora::state {
namespace {

using installconfig::InstallConfig;
using testutil::ModeOf;
using testutil::ScopedEnv;
using velmora::testing::PathExists;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

// Every field except UseRemoteDB differs from its default, so a field lost in a write and read
// round trip makes the comparison with a fresh Sample() fail.
InstallConfig Sample() {
  InstallConfig c;
  c.SchemaVersion = 1;
  c.InstallType = "local-docker";
  c.ProfileName = "velmora-1";
  c.CreatedAt = "2024-05-06T07:08:09+02:00";
  c.VelmoraImage = "registry.example/velmora:1.2.3";
  c.UseRemoteDB = false;
  c.Platform = "linux";
  c.TLSMode = "self-signed";
  c.RESTPort = 8080;
  c.GRPCPort = 9090;
  return c;
}

class InstallConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.ClearSudo(); }
  TempDir dir_;
  ScopedEnv env_;
  // Initialised from dir_, so it must stay declared after it: members are constructed in
  // declaration order.
  std::string file_ = dir_ / "install-config.json";
};

TEST_F(InstallConfigTest, WrittenLayout) {
  InstallConfig c;  // empty strings and false are still written
  c.SchemaVersion = 1;
  c.RESTPort = 8080;
  ASSERT_TRUE(installconfig::WriteInstallConfig(dir_.path(), c).has_value());
  // Compared byte for byte, which fixes the key order, the two-space indent and the absence of a
  // final newline. The unset gRPC port appears as 0 rather than being dropped.
  EXPECT_EQ(ReadFile(file_),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"install_type\": \"\",\n"
            "  \"profile_name\": \"\",\n"
            "  \"created_at\": \"\",\n"
            "  \"velmora_image\": \"\",\n"
            "  \"use_remote_db\": false,\n"
            "  \"platform\": \"\",\n"
            "  \"tls_mode\": \"\",\n"
            "  \"rest_port\": 8080,\n"
            "  \"grpc_port\": 0\n"
            "}");
  EXPECT_EQ(ModeOf(file_), 0600);
  // The lock file stays beside the record after the write has finished.
  EXPECT_TRUE(PathExists(file_ + ".lock"));
}

TEST_F(InstallConfigTest, WriteReadUpdate) {
  auto store = installconfig::OpenStore(dir_.path());
  EXPECT_EQ(store.Path(), file_);
  ASSERT_TRUE(store.Write(Sample()).has_value());
  // Written through the store but read through the free function, so both must resolve the
  // directory to the same file.
  auto back = installconfig::ReadInstallConfig(dir_.path());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, Sample());

  ASSERT_TRUE(store
                  .Update([](InstallConfig& c) {
                    c.VelmoraImage = "registry.example/velmora:2.0.0";
                    c.UseRemoteDB = true;
                    return Ok();
                  })
                  .has_value());
  InstallConfig want = Sample();
  want.VelmoraImage = "registry.example/velmora:2.0.0";
  want.UseRemoteDB = true;
  EXPECT_EQ(*store.Read(), want);

  // The callback changes the port before it fails; identical bytes afterwards show that the edit
  // was made on a copy in memory and dropped with the error.
  const std::string before = ReadFile(file_);
  auto st = store.Update([](InstallConfig& c) {
    c.RESTPort = 1;
    return Status(Fail("refused"));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "refused");
  EXPECT_EQ(ReadFile(file_), before);
}

TEST_F(InstallConfigTest, ReadTolerance) {
  // Absent keys keep their defaults and unknown keys are ignored, even when they hold nested
  // values.
  WriteFile(file_, R"({"schema_version": 1, "rest_port": 7, "unknown": {"x": [1]}})");
  auto c = installconfig::ReadInstallConfig(dir_.path());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  InstallConfig want;
  want.SchemaVersion = 1;
  want.RESTPort = 7;
  EXPECT_EQ(*c, want);
}

TEST_F(InstallConfigTest, ReadFailures) {
  auto missing = installconfig::ReadInstallConfig(dir_.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "install config does not exist");

  // Updating a missing record fails the same way and writes no record.
  auto st = installconfig::OpenStore(dir_.path()).Update([](InstallConfig&) { return Ok(); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "install config does not exist");
  EXPECT_FALSE(PathExists(file_));

  // Each pair is the file's text and the start of the expected error. Values are not coerced:
  // "8080" in quotes and 80.5 are both refused as ports, and 99999999999 is refused for lying
  // beyond the 32-bit maximum of 2147483647. An empty file is a parse error, distinct from a
  // missing one.
  const std::pair<const char*, const char*> bad[] = {
      {"", "failed to parse install config: [json.exception.parse_error.101]"},
      {"{\"rest_port\": \"8080\"}", "failed to parse install config: rest_port: expected an"},
      {"{\"rest_port\": 80.5}", "failed to parse install config: rest_port: expected an"},
      {"{\"grpc_port\": 99999999999}", "failed to parse install config: grpc_port: number"},
      {"{\"use_remote_db\": \"yes\"}", "failed to parse install config: use_remote_db:"},
      {"[1]", "failed to parse install config: expected a JSON object"},
  };
  for (const auto& [text, prefix] : bad) {
    SCOPED_TRACE(text);
    WriteFile(file_, text);
    auto c = installconfig::ReadInstallConfig(dir_.path());
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().message().starts_with(prefix)) << c.error().message();
  }
}

TEST(InstallConfigMigrateTest, Versions) {
  // Version 2 passes through unchanged just as 1 does, so a record with a higher version is not
  // refused here.
  for (int v : {1, 2}) {
    InstallConfig c = Sample();
    c.SchemaVersion = v;
    ASSERT_TRUE(installconfig::Migrate(c).has_value());
    EXPECT_EQ(c.SchemaVersion, v);
    EXPECT_EQ(c.VelmoraImage, Sample().VelmoraImage);
  }
  // Versions below 1 need a registered step; with none, the error names the version at which
  // migration stopped.
  for (int v : {0, -3}) {
    InstallConfig c;
    c.SchemaVersion = v;
    auto st = installconfig::Migrate(c);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), fmt::format("no migration from schema version {}", v));
  }
}

TEST(InstallConfigMigrateTest, RegisteredStepsRun) {
  // This is a reference to the table Migrate itself consults, so edits here take effect at once;
  // the copy in saved is used to put it back at the end.
  auto& table = installconfig::migrations();
  const auto saved = table;
  // The key is the version a step starts from, and the step itself must advance SchemaVersion.
  // Starting at -1, this one moves the record to 0, the next moves it to 1, and migration ends
  // there.
  table[-1] = [](InstallConfig& c) {
    c.Platform = "upgraded";
    c.SchemaVersion = 0;
    return Ok();
  };
  table[0] = [](InstallConfig& c) {
    c.SchemaVersion = 1;
    return Ok();
  };
  InstallConfig c;
  c.SchemaVersion = -1;
  EXPECT_TRUE(installconfig::Migrate(c).has_value());
  EXPECT_EQ(c.SchemaVersion, 1);
  EXPECT_EQ(c.Platform, "upgraded");

  // Starting again from -1, the first step succeeds and the second fails, so the message says v0,
  // the step that failed, and not the starting version.
  table[0] = [](InstallConfig&) { return Status(Fail("boom")); };
  c.SchemaVersion = -1;
  auto st = installconfig::Migrate(c);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "migration from v0 failed: boom");
  table = saved;
}

TEST_F(InstallConfigTest, LoadDerivesAddresses) {
  struct Case {
    const char* serverURL;
    int restPort;
    int grpcPort;
    const char* rest;
    const char* grpc;
  };
  const Case cases[] = {
      {"https://localhost:9090", 8080, 9090, "https://localhost:8080", "https://localhost:9090"},
      {"http://10.0.0.5:1/prefix?x=1", 8080, 50051, "http://10.0.0.5:8080",
       "http://10.0.0.5:50051"},
      {"https://[::1]:9090", 8080, 9090, "https://[::1]:8080", "https://[::1]:9090"},
      {"https://user:pw@host.example", 8443, 0, "https://host.example:8443", ""},
      {"HTTP://Host.Example:1", 80, 0, "http://Host.Example:80", ""},
      // A REST port of 0 leaves REST and console empty; gRPC is still built.
      {"https://h.example", 0, 9090, "", "https://h.example:9090"},
      // Without a scheme, or without a host, no address is derived.
      {"localhost:9090", 8080, 9090, "", ""},
      {"127.0.0.1:9090", 8080, 9090, "", ""},
      {"https://", 8080, 9090, "", ""},
      {"", 8080, 9090, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverURL);
    InstallConfig rec = Sample();
    rec.RESTPort = c.restPort;
    rec.GRPCPort = c.grpcPort;
    ASSERT_TRUE(installconfig::WriteInstallConfig(dir_.path(), rec).has_value());
    auto info = installinfo::Load(dir_.path(), c.serverURL);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->RESTURL, c.rest);
    EXPECT_EQ(info->GRPCURL, c.grpc);
    // The console address hangs off the REST one, so it is empty whenever REST is.
    EXPECT_EQ(info->ConsoleURL, *c.rest != '\0' ? std::string(c.rest) + "/console" : "");
    EXPECT_EQ(info->InstallPath, dir_.path());
    EXPECT_EQ(info->RESTPort, c.restPort);
    EXPECT_EQ(info->GRPCPort, c.grpcPort);
    EXPECT_EQ(info->TLSMode, rec.TLSMode);
    EXPECT_EQ(info->VelmoraImage, rec.VelmoraImage);
    EXPECT_EQ(info->ProfileName, rec.ProfileName);
    EXPECT_EQ(info->CreatedAt, rec.CreatedAt);
  }
}

TEST_F(InstallConfigTest, LoadFailures) {
  // An empty path gets its own error instead of being reported as a missing record.
  auto empty = installinfo::Load("", "https://h");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "install path is empty");
  auto missing = installinfo::Load(dir_.path(), "https://h");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "install config does not exist");
}

TEST(InstallInfoTest, JSONLeavesOutEmptyFields) {
  installinfo::InstallInfo info;
  info.InstallPath = "";
  // The install path and the remote database flag are written even when empty or false; the other
  // fields appear only once set.
  EXPECT_EQ(installinfo::ToJSON(info).dump(), R"({"install_path":"","use_remote_db":false})");
  info.InstallPath = "/opt/v";
  info.RESTURL = "https://h:1";
  info.RESTPort = 1;
  info.UseRemoteDB = true;
  info.SchemaVersion = 1;
  info.InstallType = "local-docker";
  // The keys are not in alphabetical order, so the output must keep insertion order, which
  // nlohmann's default json object type would not.
  EXPECT_EQ(installinfo::ToJSON(info).dump(),
            R"({"install_path":"/opt/v","rest_url":"https://h:1","rest_port":1,)"
            R"("use_remote_db":true,"schema_version":1,"install_type":"local-docker"})");
}

}  // namespace
}  // namespace velmora::state
