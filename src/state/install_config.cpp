/*
 * Keeps the install record of a directory as a JSON file and derives from it the facts shown to
 * users. Reads decode the content key by key into an InstallConfig, writes encode the whole struct
 * again, and both go through the TxFile a Store owns. The free functions build a Store for a
 * single call. Load copies the record and joins its ports to the scheme and host of a server URL.
 * Neither Read nor Load runs Migrate, so a caller that needs the current layout calls it on the
 * record in memory.
 */
#include "state/install_config.h"

#include <climits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace velmora::state {

namespace installconfig {

namespace {

Error parseError(std::string_view what) {
  return Error::Wrap("failed to parse install config", Error(std::string(what)));
}

// A missing key or a null leaves out as it was, so the field keeps its default from InstallConfig.
// Only a present value of another type fails, and out is then untouched.
Status readString(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_string()) {
    return Fail(parseError(fmt::format("{}: expected a string, found {}", key, it->type_name())));
  }
  out = it->get<std::string>();
  return Ok();
}

Status readBool(const nlohmann::json& doc, const char* key, bool& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) {
    return Fail(parseError(fmt::format("{}: expected a boolean, found {}", key, it->type_name())));
  }
  out = it->get<bool>();
  return Ok();
}

Status readInt(const nlohmann::json& doc, const char* key, int& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  // Tested before is_number_integer, which is true for unsigned numbers too: a value above the
  // int64_t range would otherwise be converted before its range is checked. 8080 is taken here,
  // 2147483648 is refused as one more than INT_MAX, and -1 goes on to the signed branch.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT_MAX)) {
      return Fail(parseError(fmt::format("{}: number {} out of range", key, it->dump())));
    }
    out = static_cast<int>(v);
    return Ok();
  }
  if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    if (v < INT_MIN || v > INT_MAX) {
      return Fail(parseError(fmt::format("{}: number {} out of range", key, it->dump())));
    }
    out = static_cast<int>(v);
    return Ok();
  }
  // A fraction lands here as well, even 8080.0, since the library holds it as a float; the message
  // then shows the number itself rather than its type.
  return Fail(parseError(fmt::format("{}: expected an integer, found {}", key,
                                     it->is_number() ? it->dump() : it->type_name())));
}

Result<InstallConfig> decodeInstallConfig(const FileContent& content) {
  if (!content) return Fail("install config does not exist");
  auto parsed = base::ParseJSON(*content);
  if (!parsed) return Fail(parseError(parsed.error().message()));
  nlohmann::json doc = std::move(*parsed);
  InstallConfig cfg;
  // A document that is just null counts as a record with all defaults, so SchemaVersion is 0; a
  // file that is not there has already failed above.
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) {
    return Fail(parseError(fmt::format("expected a JSON object, found {}", doc.type_name())));
  }
  // The first key that fails ends the decoding. Keys not named here are ignored, so an Update
  // drops them from the file.
  VELMORA_TRY(readInt(doc, "schema_version", cfg.SchemaVersion));
  VELMORA_TRY(readString(doc, "install_type", cfg.InstallType));
  VELMORA_TRY(readString(doc, "profile_name", cfg.ProfileName));
  VELMORA_TRY(readString(doc, "created_at", cfg.CreatedAt));
  VELMORA_TRY(readString(doc, "velmora_image", cfg.VelmoraImage));
  VELMORA_TRY(readBool(doc, "use_remote_db", cfg.UseRemoteDB));
  VELMORA_TRY(readString(doc, "platform", cfg.Platform));
  VELMORA_TRY(readString(doc, "tls_mode", cfg.TLSMode));
  VELMORA_TRY(readInt(doc, "rest_port", cfg.RESTPort));
  VELMORA_TRY(readInt(doc, "grpc_port", cfg.GRPCPort));
  return cfg;
}

}  // namespace

std::string EncodeInstallConfig(const InstallConfig& cfg) {
  // The ordered type keeps insertion order, so the order of these assignments is the key order in
  // the file.
  nlohmann::ordered_json doc;
  doc["schema_version"] = cfg.SchemaVersion;
  doc["install_type"] = cfg.InstallType;
  doc["profile_name"] = cfg.ProfileName;
  doc["created_at"] = cfg.CreatedAt;
  doc["velmora_image"] = cfg.VelmoraImage;
  doc["use_remote_db"] = cfg.UseRemoteDB;
  doc["platform"] = cfg.Platform;
  doc["tls_mode"] = cfg.TLSMode;
  doc["rest_port"] = cfg.RESTPort;
  doc["grpc_port"] = cfg.GRPCPort;
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Store::Store(std::string path)
    : tx_(NewTxFile(std::move(path), 0600, installConfigLockTimeout, {}, "install record")) {}

Result<InstallConfig> Store::Read() const {
  InstallConfig out;
  VELMORA_TRY(tx_.View([&](const FileContent& content) -> Status {
    auto cfg = decodeInstallConfig(content);
    if (!cfg) return std::unexpected(cfg.error());
    out = *cfg;
    return Ok();
  }));
  return out;
}

// The old content is not decoded, so malformed JSON in it does not fail the write as it would in
// Update.
Status Store::Write(const InstallConfig& cfg) const {
  return tx_.Update(
      [&](const FileContent&) -> Result<std::string> { return EncodeInstallConfig(cfg); });
}

Status Store::Update(const std::function<Status(InstallConfig&)>& change) const {
  return tx_.Update([&](const FileContent& old) -> Result<std::string> {
    auto cfg = decodeInstallConfig(old);
    if (!cfg) return std::unexpected(cfg.error());
    // An error from change returns before anything is encoded, so the transaction gets no new
    // content. The record arrives with the schema version it was stored with.
    VELMORA_TRY(change(*cfg));
    return EncodeInstallConfig(*cfg);
  });
}

Store OpenStore(const std::string& installDir) {
  // An empty directory gives the bare file name, which is relative to the working directory.
  if (installDir.empty()) return Store(kFileName);
  if (installDir.back() == '/') return Store(installDir + kFileName);
  return Store(installDir + "/" + kFileName);
}

Result<InstallConfig> ReadInstallConfig(const std::string& installDir) {
  return OpenStore(installDir).Read();
}

Status WriteInstallConfig(const std::string& installDir, const InstallConfig& cfg) {
  return OpenStore(installDir).Write(cfg);
}

std::map<int, Migration>& migrations() {
  // Built on the first call, so steps can be registered during static initialization in any order.
  // Later changes to the map are not synchronized.
  static std::map<int, Migration> table;
  return table;
}

Status Migrate(InstallConfig& cfg) {
  // A record at version 0 looks up step 0, which must raise the version to end the loop. A record
  // at or above the current version passes unchanged. On failure cfg keeps what earlier steps did
  // to it.
  while (cfg.SchemaVersion < CurrentSchemaVersion) {
    auto it = migrations().find(cfg.SchemaVersion);
    if (it == migrations().end()) {
      return Failf("no migration from schema version {}", cfg.SchemaVersion);
    }
    // Saved for the message, because a step may change SchemaVersion before it fails.
    const int from = cfg.SchemaVersion;
    if (auto st = it->second(cfg); !st) {
      return WrapErr(fmt::format("migration from v{} failed", from), st.error());
    }
  }
  return Ok();
}

}  // namespace installconfig

namespace installinfo {

namespace {

struct SchemeHost {
  std::string scheme;
  std::string host;
};

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// True for an empty string, so a colon with no port after it is accepted.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The scheme and the host (without port or IPv6 brackets) of an absolute
// URL with an authority; none for anything else.
std::optional<SchemeHost> splitServerURL(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(url[i], i == 0)) return std::nullopt;
  }
  std::string scheme = base::ToLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // This turns away a bare host:port, whose host part can pass as a scheme.
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last @ ends the user info, so a user name or password does not reach the derived URLs.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  std::string_view host;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For [a::b]:80 the bracket closes at index 5, so the host is the four characters a::b and :80
    // is left to check.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !allDigits(after.substr(1)))) {
      return std::nullopt;
    }
  } else {
    host = authority;
    if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      if (!allDigits(authority.substr(c + 1))) return std::nullopt;
      // The port is checked but dropped, since Load puts the recorded ports in its place.
      host = authority.substr(0, c);
    }
  }
  if (host.empty()) return std::nullopt;
  return SchemeHost{std::move(scheme), std::string(host)};
}

std::string hostWithPort(const std::string& host, int port) {
  // A colon in the host means an IPv6 literal that lost its brackets in splitServerURL; a::b with
  // port 80 becomes [a::b]:80.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

nlohmann::ordered_json ToJSON(const InstallInfo& info) {
  nlohmann::ordered_json doc;
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) doc[key] = v;
  };
  auto num = [&](const char* key, int v) {
    if (v != 0) doc[key] = v;
  };
  doc["install_path"] = info.InstallPath;
  str("rest_url", info.RESTURL);
  str("grpc_url", info.GRPCURL);
  str("console_url", info.ConsoleURL);
  num("rest_port", info.RESTPort);
  num("grpc_port", info.GRPCPort);
  str("tls_mode", info.TLSMode);
  str("velmora_image", info.VelmoraImage);
  str("platform", info.Platform);
  doc["use_remote_db"] = info.UseRemoteDB;
  num("schema_version", info.SchemaVersion);
  str("created_at", info.CreatedAt);
  str("profile_name", info.ProfileName);
  str("install_type", info.InstallType);
  return doc;
}

Result<InstallInfo> Load(const std::string& installPath, std::string_view serverURL) {
  // Refused here because OpenStore would read an empty path as the working directory.
  if (installPath.empty()) return Fail("install path is empty");
  auto cfg = installconfig::ReadInstallConfig(installPath);
  if (!cfg) return std::unexpected(cfg.error());

  InstallInfo info;
  info.InstallPath = installPath;
  info.RESTPort = cfg->RESTPort;
  info.GRPCPort = cfg->GRPCPort;
  info.TLSMode = cfg->TLSMode;
  info.VelmoraImage = cfg->VelmoraImage;
  info.Platform = cfg->Platform;
  info.UseRemoteDB = cfg->UseRemoteDB;
  info.SchemaVersion = cfg->SchemaVersion;
  info.CreatedAt = cfg->CreatedAt;
  info.ProfileName = cfg->ProfileName;
  info.InstallType = cfg->InstallType;

  // A server URL that cannot be split is no error: the URLs stay empty and ToJSON leaves them out.
  // The same holds for a port that is zero or negative.
  if (auto sh = splitServerURL(serverURL)) {
    if (info.RESTPort > 0) {
      info.RESTURL = sh->scheme + "://" + hostWithPort(sh->host, info.RESTPort);
      info.ConsoleURL = info.RESTURL + "/console";
    }
    if (info.GRPCPort > 0) {
      info.GRPCURL = sh->scheme + "://" + hostWithPort(sh->host, info.GRPCPort);
    }
  }
  return info;
}

}  // namespace installinfo

}  // namespace velmora::state
