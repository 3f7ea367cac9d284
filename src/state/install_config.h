// The install record of a local server installation
// (<install dir>/install-config.json) and the install facts shown to users.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "state/files.h"

namespace velmora::state {

namespace installconfig {

// The layout version that is written and read.
inline constexpr int CurrentSchemaVersion = 1;
inline constexpr std::chrono::seconds installConfigLockTimeout{10};
inline constexpr const char* kFileName = "install-config.json";

// The record; every key is always written, in this order.
struct InstallConfig {
  int SchemaVersion = 0;     // "schema_version"
  std::string InstallType;   // "install_type"
  std::string ProfileName;   // "profile_name"
  std::string CreatedAt;     // "created_at", RFC 3339
  std::string VelmoraImage;  // "velmora_image"
  bool UseRemoteDB = false;  // "use_remote_db"
  std::string Platform;      // "platform"
  std::string TLSMode;       // "tls_mode": "disabled", "self-signed" or "custom"
  int RESTPort = 0;          // "rest_port"
  int GRPCPort = 0;          // "grpc_port"

  bool operator==(const InstallConfig&) const = default;
};

// The record as written: two-space indented JSON, no newline at the end.
std::string EncodeInstallConfig(const InstallConfig& cfg);

// The record of one install directory.
class Store {
 public:
  explicit Store(std::string path);

  const std::string& Path() const { return tx_.Path(); }
  // Lock-free read; "install config does not exist" when there is none.
  Result<InstallConfig> Read() const;
  // Locked, atomic replacement of the whole record.
  Status Write(const InstallConfig& cfg) const;
  // Locked read-modify-write; a missing record cannot be updated.
  Status Update(const std::function<Status(InstallConfig&)>& change) const;

 private:
  TxFile tx_;
};

Store OpenStore(const std::string& installDir);
Result<InstallConfig> ReadInstallConfig(const std::string& installDir);
Status WriteInstallConfig(const std::string& installDir, const InstallConfig& cfg);

// Registered migration steps by the schema version they start from. Each step
// raises SchemaVersion.
using Migration = std::function<Status(InstallConfig&)>;
std::map<int, Migration>& migrations();

// Brings a record below CurrentSchemaVersion up to it.
Status Migrate(InstallConfig& cfg);

}  // namespace installconfig

namespace installinfo {

// The facts of a local installation as the profile commands and
// `system info` show them.
struct InstallInfo {
  std::string InstallPath;   // "install_path", always written
  std::string RESTURL;       // "rest_url"
  std::string GRPCURL;       // "grpc_url"
  std::string ConsoleURL;    // "console_url"
  int RESTPort = 0;          // "rest_port"
  int GRPCPort = 0;          // "grpc_port"
  std::string TLSMode;       // "tls_mode"
  std::string VelmoraImage;  // "velmora_image"
  std::string Platform;      // "platform"
  bool UseRemoteDB = false;  // "use_remote_db", always written
  int SchemaVersion = 0;     // "schema_version"
  std::string CreatedAt;     // "created_at"
  std::string ProfileName;   // "profile_name"
  std::string InstallType;   // "install_type"

  bool operator==(const InstallInfo&) const = default;
};

// The JSON object of the record, keys in field order, empty strings and zero
// numbers left out except where marked "always written" above.
nlohmann::ordered_json ToJSON(const InstallInfo& info);

// Reads the record of installPath and derives the REST, gRPC and console URLs
// from the profile's server URL and the recorded ports.
Result<InstallInfo> Load(const std::string& installPath, std::string_view serverURL);

}  // namespace installinfo

}  // namespace velmora::state
