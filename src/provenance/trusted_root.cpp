/*
 * Turns the trusted root JSON into the authorities and log keys that the checks rely on.
 * ParseTrustedRoot walks four lists and hands each item to ParseAuthority or ParseLog, which
 * decode the key material and read the validity window. Log IDs are stored as raw bytes, the form
 * in which the Find methods compare them. A single malformed item makes the whole document fail,
 * so no root is returned with entries left out.
 */
#include "provenance/trusted_root.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "provenance/json_util.h"

namespace velmora::provenance {
namespace {

// A missing bound keeps the default of ValidityWindow, while a bound that is present but
// unreadable is an error.
Result<ValidityWindow> ParseWindow(const nlohmann::json& j) {
  ValidityWindow w;
  if (!j.is_object()) return w;
  if (auto it = j.find("start"); it != j.end() && it->is_string()) {
    auto t = ParseRfc3339(it->get<std::string>());
    if (!t) return std::unexpected(t.error());
    w.start = *t;
  }
  if (auto it = j.find("end"); it != j.end() && it->is_string()) {
    auto t = ParseRfc3339(it->get<std::string>());
    if (!t) return std::unexpected(t.error());
    w.end = *t;
  }
  return w;
}

Result<Authority> ParseAuthority(const nlohmann::json& j) {
  Authority a;
  a.uri = StringField(j, "uri");
  const nlohmann::json* certs = Path(j, {"certChain", "certificates"});
  if (certs == nullptr || !certs->is_array() || certs->empty()) {
    return Fail("authority " + a.uri + " has no certificates");
  }
  for (const auto& c : *certs) {
    auto der = base::Base64Decode(StringField(c, "rawBytes"));
    if (!der) return WrapErr("authority " + a.uri, der.error());
    auto cert = ParseCertificateDer(*der);
    if (!cert) return WrapErr("authority " + a.uri, cert.error());
    // Keeps the document's order, which matters: CheckRfc3161Timestamp takes the last certificate
    // as the trust anchor.
    a.chain.push_back(*cert);
  }
  auto w = ParseWindow(j.value("validFor", nlohmann::json::object()));
  if (!w) return WrapErr("authority " + a.uri, w.error());
  a.valid = *w;
  return a;
}

Result<LogKey> ParseLog(const nlohmann::json& j) {
  LogKey l;
  l.base_url = StringField(j, "baseUrl");
  const nlohmann::json* pk = Path(j, {"publicKey"});
  if (pk == nullptr || !pk->is_object()) return Fail("log " + l.base_url + " has no public key");
  auto der = base::Base64Decode(StringField(*pk, "rawBytes"));
  if (!der) return WrapErr("log " + l.base_url, der.error());
  auto key = ParsePublicKeyDer(*der);
  if (!key) return WrapErr("log " + l.base_url, key.error());
  l.key = *key;
  // The window belongs to the key, so it is read from the publicKey object and not from the log.
  auto w = ParseWindow(pk->value("validFor", nlohmann::json::object()));
  if (!w) return WrapErr("log " + l.base_url, w.error());
  l.valid = *w;
  const nlohmann::json* id = Path(j, {"logId", "keyId"});
  if (id != nullptr && id->is_string()) {
    auto raw = base::Base64Decode(id->get<std::string>());
    if (!raw) return WrapErr("log " + l.base_url + " key ID", raw.error());
    l.log_id = *raw;
  } else {
    // Without a stated ID, the log is known by the SHA-256 of its DER public key. CheckCheckpoint
    // also uses the first four bytes of this ID as the key hint.
    l.log_id = Sha256(*der);
  }
  return l;
}

}  // namespace

// Returns the first log with this ID, or nullptr. The pointer leads into tlogs, so it is valid
// only while the root exists and that list is unchanged.
const LogKey* TrustedRoot::FindTlog(std::string_view log_id) const {
  for (const auto& l : tlogs) {
    if (l.log_id == log_id) return &l;
  }
  return nullptr;
}

const LogKey* TrustedRoot::FindCtlog(std::string_view log_id) const {
  for (const auto& l : ctlogs) {
    if (l.log_id == log_id) return &l;
  }
  return nullptr;
}

// Gives whole Unix seconds. A zone is required, and text after it is an error.
Result<int64_t> ParseRfc3339(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return Fail("malformed time " + s);
  // Fractions of a second are dropped, not rounded: 10:00:00.9 counts as 10:00:00.
  if (*rest == '.') {
    ++rest;
    while (*rest >= '0' && *rest <= '9') ++rest;
  }
  int64_t offset = 0;
  if (*rest == 'Z' || *rest == 'z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    int sign = *rest == '-' ? -1 : 1;
    int hh = 0, mm = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &hh, &mm) != 2) return Fail("malformed time " + s);
    offset = sign * (hh * 3600 + mm * 60);
    rest += 6;
  } else {
    return Fail("malformed time " + s);
  }
  if (*rest != '\0') return Fail("malformed time " + s);
  // Local time is ahead of UTC for a positive offset, so the offset is subtracted: 12:00:00+02:00
  // has offset 7200 and gives 10:00:00 UTC.
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

Result<TrustedRoot> ParseTrustedRoot(std::string_view json) {
  auto doc = ParseJson(json, "trusted root");
  if (!doc) return std::unexpected(doc.error());
  const nlohmann::json& j = *doc;
  if (!j.is_object()) return Fail("trusted root is not a JSON object");
  std::string media = StringField(j, "mediaType");
  // A prefix test, so the parameters or version that follow in the media type are not checked.
  if (media.rfind("application/vnd.dev.sigstore.trustedroot", 0) != 0) {
    return Fail("unsupported trusted root media type " + (media.empty() ? "(none)" : media));
  }
  TrustedRoot root;
  // Shared by the four lists: parse is the function for one item and out the vector it fills. A
  // missing key leaves the list empty and is no error, but a value that is not a list is one.
  auto each = [&](const char* key, auto parse, auto& out) -> Status {
    auto it = j.find(key);
    if (it == j.end()) return Ok();
    if (!it->is_array()) return Failf("trusted root: {} is not a list", key);
    for (const auto& item : *it) {
      auto v = parse(item);
      if (!v) return WrapErr(std::string("trusted root: ") + key, v.error());
      out.push_back(std::move(*v));
    }
    return Ok();
  };
  VELMORA_TRY(each("certificateAuthorities", ParseAuthority, root.certificate_authorities));
  VELMORA_TRY(each("tlogs", ParseLog, root.tlogs));
  VELMORA_TRY(each("ctlogs", ParseLog, root.ctlogs));
  VELMORA_TRY(each("timestampAuthorities", ParseAuthority, root.timestamp_authorities));
  return root;
}

}  // namespace velmora::provenance
