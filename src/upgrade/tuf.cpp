// A TUF client for one target: the trusted root of release verification.
//
// The update follows the TUF workflow: root versions one after another (each
// signed by a threshold of the previous root's keys and of its own), then
// timestamp, snapshot and targets, each checked for signatures over the
// canonical JSON of its "signed" part, thresholds, versions (no rollback),
// lengths and hashes, and expiry; then the target itself, checked against
// the length and hashes the targets metadata gives. Verified metadata and the
// target are kept in the user's cache directory.
#include "upgrade/tuf.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "host/http_client.h"
#include "state/files.h"
#include "upgrade/settings.h"
#include "upgrade/tuf_internal.h"

namespace velmora::upgrade {

namespace tuf {

using nlohmann::json;

namespace {

// Download caps in bytes, passed to the fetcher. The snapshot and targets caps (2 MiB and 5 MiB)
// apply only when the metadata that names the file gives no length.
constexpr std::uint64_t kMaxRootBytes = 512 * 1024;
constexpr std::uint64_t kMaxTimestampBytes = 64 * 1024;
constexpr std::uint64_t kMaxSnapshotBytes = 2 * 1024 * 1024;
constexpr std::uint64_t kMaxTargetsBytes = 5 * 1024 * 1024;
// Bounds the walk in UpdateRoot, so a repository that keeps offering a next root cannot hold the
// update forever. Starting at version 5, one run gets no further than version 69.
constexpr int kMaxRootRotations = 64;
constexpr const char* kTargetName = "trusted_root.json";

// Writes two lower-case digits a byte, high half first: 0xAF gives "af". CheckMetaFile compares
// this text directly with the hash in the metadata, so the case matters.
std::string hexEncode(const unsigned char* p, size_t n) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

// Reads digit pairs of either case: "4f" becomes 4 * 16 + 15 = 79. An odd length or a foreign
// character gives nullopt, but empty input gives an empty string, which loadKey has to test for
// itself.
std::optional<std::string> hexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]);
    int lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// The public key of a TUF key object: ed25519 (hex), ECDSA P-256 (PEM or
// a hex uncompressed point).
PKey loadKey(const json& key, std::string* scheme) {
  // A null result means an unusable key. verifySignature then reports its signature as not valid,
  // so one key of an unsupported type does not stop the role's other keys from reaching the
  // threshold.
  if (!key.is_object() || !key.contains("keyval") || !key["keyval"].is_object()) return nullptr;
  const json& kv = key["keyval"];
  if (!kv.contains("public") || !kv["public"].is_string()) return nullptr;
  std::string pub = kv["public"].get<std::string>();
  std::string type = key.value("keytype", "");
  *scheme = key.value("scheme", "");
  if (type == "ed25519") {
    auto raw = hexDecode(pub);
    if (!raw || raw->size() != 32) return nullptr;
    return PKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(raw->data()),
                                            raw->size()));
  }
  if (type == "ecdsa" || type == "ecdsa-sha2-nistp256") {
    if (pub.find("-----BEGIN PUBLIC KEY-----") != std::string::npos) {
      BIO* bio = BIO_new_mem_buf(pub.data(), static_cast<int>(pub.size()));
      // Text that does not parse leaves k null. The BIO reads pub's memory in place, so pub must
      // outlive it.
      EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      return PKey(k);
    }
    auto point = hexDecode(pub);
    if (!point || point->empty()) return nullptr;
    // The parameters point at the group name and at the bytes of point without copying them, so
    // both must stay alive until EVP_PKEY_fromdata returns. The size 0 lets OpenSSL measure the
    // name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                         const_cast<char*>("prime256v1"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* k = nullptr;
    if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
      EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
    }
    EVP_PKEY_CTX_free(ctx);
    return PKey(k);
  }
  return nullptr;
}

bool verifySignature(const json& key, std::string_view message, std::string_view sigHex) {
  std::string scheme;
  PKey pkey = loadKey(key, &scheme);
  if (!pkey) return false;
  auto sig = hexDecode(sigHex);
  if (!sig) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ed = EVP_PKEY_get_id(pkey.get()) == EVP_PKEY_ED25519;
  if (!ed && scheme != "ecdsa-sha2-nistp256") {
    EVP_MD_CTX_free(ctx);
    return false;
  }
  // Ed25519 does its own hashing, so OpenSSL wants a null digest and the one-shot
  // EVP_DigestVerify; ECDSA gets SHA-256, with the signature in DER form. Only a result of 1 means
  // valid, since errors can be negative and would pass a plain truth test.
  bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, ed ? nullptr : EVP_sha256(), nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Reads the fields up to the seconds and leaves a closing Z unread. timegm takes them as UTC,
// where mktime would shift the expiry by the machine's local zone.
std::optional<std::chrono::system_clock::time_point> parseExpiry(const json& signed_) {
  if (!signed_.contains("expires") || !signed_["expires"].is_string()) return std::nullopt;
  std::string text = signed_["expires"].get<std::string>();
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string sha(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return hexEncode(out, len);
}

std::uint64_t versionOf(const Metadata& m) { return m.signed_.value("version", 0ull); }

}  // namespace

namespace {

// Canonical JSON: keys sorted by their bytes (the order nlohmann::json keeps
// objects in), no white space, strings with only '"' and '\\' escaped,
// integers only.
bool writeCanonical(const json& j, std::string& out, int depth) {
  // Limits the recursion, so deeply nested input is refused instead of exhausting the stack.
  if (depth > 512) return false;
  switch (j.type()) {
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out.push_back(',');
        first = false;
        // The key's result can be dropped: a string fails only on depth, and the value written
        // next has the same depth and fails with it.
        writeCanonical(json(k), out, depth + 1);
        out.push_back(':');
        if (!writeCanonical(v, out, depth + 1)) return false;
      }
      out.push_back('}');
      return true;
    }
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& v : j) {
        if (!first) out.push_back(',');
        first = false;
        if (!writeCanonical(v, out, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case json::value_t::string: {
      out.push_back('"');
      for (char c : j.get_ref<const std::string&>()) {
        // Other characters, line breaks included, go out raw. dump() would escape those, and the
        // text would no longer be the one that was signed.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
      return true;
    }
    case json::value_t::number_float:
      return false;  // canonical JSON has no floating-point numbers
    default:
      out += j.dump();  // integers, true, false, null
      return true;
  }
}

}  // namespace

// Example: {"b": 1, "a": [2, "x"]} becomes {"a":[2,"x"],"b":1}. A float anywhere inside gives
// empty text. A value that can be written yields at least one character, so VerifyRole can take
// empty text as failure.
std::string CanonicalJSON(const json& j) {
  std::string out;
  if (!writeCanonical(j, out, 0)) return "";
  return out;
}

// Checks form only: the type, a version and a readable expiry. Signatures and the expiry time
// itself are left to VerifyRole and CheckExpiry, so the result must not be relied on before those
// have passed.
Result<Metadata> ParseMetadata(std::string_view text, std::string_view role) {
  Metadata m;
  auto parsed = base::ParseJSON(text);
  if (!parsed) return Failf("{} metadata is not valid JSON: {}", role, parsed.error().message());
  try {
    json doc = std::move(*parsed);
    if (!doc.is_object() || !doc.contains("signed") || !doc["signed"].is_object() ||
        !doc.contains("signatures") || !doc["signatures"].is_array()) {
      return Failf("{} metadata is malformed", role);
    }
    m.signed_ = doc["signed"];
    m.signatures = doc["signatures"];
  } catch (const json::exception& e) {
    return Failf("{} metadata is not valid JSON: {}", role, e.what());
  }
  // Ties the file to its role, so that where the same keys serve two roles, a validly signed file
  // of one cannot stand in for the other.
  if (m.signed_.value("_type", "") != role) {
    return Failf("{} metadata has type {}", role, base::Quote(m.signed_.value("_type", "")));
  }
  // The parser stores non-negative integers as unsigned, so -1, 1.0 and "1" are all refused here.
  // The version comparisons in Refresh and UpdateRoot rely on that.
  if (!m.signed_.contains("version") || !m.signed_["version"].is_number_unsigned()) {
    return Failf("{} metadata has no version", role);
  }
  if (!parseExpiry(m.signed_)) return Failf("{} metadata has no valid expiry", role);
  m.raw = std::string(text);
  return m;
}

// Gathers the key IDs the delegator allows, then counts the distinct IDs that have a valid
// signature. With a threshold of 2, signatures by A, A and B count as two and pass; A, A and an
// unlisted C count as one and fail.
Status VerifyRole(const Metadata& delegator, std::string_view role, const Metadata& m) {
  const json& sd = delegator.signed_;
  if (!sd.contains("roles") || !sd["roles"].contains(role) || !sd.contains("keys")) {
    return Failf("root metadata names no {} role", role);
  }
  const json& r = sd["roles"][std::string(role)];
  std::uint64_t threshold = r.value("threshold", 0ull);
  // Without this test a missing threshold would read as 0, and a file with no signatures at all
  // would pass.
  if (threshold == 0) return Failf("{} role has no valid threshold", role);
  std::set<std::string> allowed;
  for (const auto& id : r.value("keyids", json::array())) {
    if (id.is_string()) allowed.insert(id.get<std::string>());
  }
  std::string message = CanonicalJSON(m.signed_);
  if (message.empty()) return Failf("{} metadata cannot be put in canonical form", role);
  std::set<std::string> good;
  for (const auto& s : m.signatures) {
    if (!s.is_object() || !s.contains("keyid") || !s.contains("sig") || !s["keyid"].is_string() ||
        !s["sig"].is_string()) {
      continue;
    }
    std::string id = s["keyid"].get<std::string>();
    // An ID enters good only after its signature verifies, so a broken signature does not keep a
    // later valid one under the same ID from counting.
    if (!allowed.contains(id) || good.contains(id) || !sd["keys"].contains(id)) continue;
    if (verifySignature(sd["keys"][id], message, s["sig"].get<std::string>())) good.insert(id);
  }
  if (good.size() < threshold) {
    return Failf("{} metadata version {} has {} valid signatures of the {} required", role,
                 versionOf(m), good.size(), threshold);
  }
  return Ok();
}

Status CheckExpiry(const Metadata& m, std::string_view role,
                   std::chrono::system_clock::time_point now) {
  auto expires = parseExpiry(m.signed_);
  // An expiry equal to now already counts as expired.
  if (!expires || *expires <= now) {
    return Failf("{} metadata version {} expired at {}", role, versionOf(m),
                 m.signed_.value("expires", ""));
  }
  return Ok();
}

// An absent length or hashes object is not checked, because TUF lets timestamp and snapshot
// entries omit them. Refresh therefore demands both for the target before it calls this.
Status CheckMetaFile(const json& meta, std::string_view name, std::string_view data) {
  if (meta.contains("length") && meta["length"].is_number_unsigned() &&
      meta["length"].get<std::uint64_t>() != data.size()) {
    return Failf("{} has length {}, expected {}", name, data.size(),
                 meta["length"].get<std::uint64_t>());
  }
  if (meta.contains("hashes") && meta["hashes"].is_object()) {
    for (const auto& [alg, want] : meta["hashes"].items()) {
      const EVP_MD* md = alg == "sha256" ? EVP_sha256() : alg == "sha512" ? EVP_sha512() : nullptr;
      if (md == nullptr || !want.is_string()) continue;
      if (sha(md, data) != want.get<std::string>()) {
        return Failf("{} does not match its {} hash", name, alg);
      }
    }
  }
  return Ok();
}

Result<Metadata> UpdateRoot(Metadata trusted, const Fetcher& fetch,
                            std::chrono::system_clock::time_point now,
                            const std::function<void(const Metadata&)>& persist) {
  // Each pass asks for exactly the next version: with 5 trusted it fetches 6.root.json and, once
  // that passes, 7.root.json. A missing file ends the walk normally, while a fetch error ends the
  // whole update.
  for (int i = 0; i < kMaxRootRotations; ++i) {
    std::uint64_t next = versionOf(trusted) + 1;
    auto body = fetch(fmt::format("{}.root.json", next), kMaxRootBytes);
    if (!body) return std::unexpected(body.error());
    if (!*body) break;  // no newer root
    auto m = ParseMetadata(**body, "root");
    if (!m) return std::unexpected(m.error());
    // Signed by a threshold of the trusted root's keys and of its own.
    if (Status st = VerifyRole(trusted, "root", *m); !st) return std::unexpected(st.error());
    if (Status st = VerifyRole(*m, "root", *m); !st) return std::unexpected(st.error());
    // The file name is not signed, so the version inside must match it; otherwise a different root
    // could be served under the expected name and skip or repeat a step.
    if (versionOf(*m) != next) {
      return Failf("root metadata version {} where {} was expected", versionOf(*m), next);
    }
    // The new root takes over only after both signature checks. Persisting at each step keeps the
    // progress of a walk that fails later.
    trusted = std::move(*m);
    if (persist) persist(trusted);
  }
  // Expiry is tested on the last root alone. The starting root and those in between may have
  // expired, or a client unused for a long time could not catch up.
  if (Status st = CheckExpiry(trusted, "root", now); !st) return std::unexpected(st.error());
  return trusted;
}

Result<std::string> Refresh(const RefreshInput& in) {
  auto now = in.now;
  auto root = ParseMetadata(in.trusted_root, "root");
  if (!root) return WrapErr("invalid trusted root", root.error());
  auto updated = UpdateRoot(*root, in.fetch, now, [&](const Metadata& m) {
    if (in.store) in.store("root.json", m.raw);
  });
  if (!updated) return std::unexpected(updated.error());
  const Metadata& trusted = *updated;
  // With consistent snapshots the names of snapshot and targets files start with their version, as
  // in 7.snapshot.json, and target files are named by hash. The cache uses the plain names either
  // way.
  bool consistent = trusted.signed_.value("consistent_snapshot", false);

  // The previous timestamp and snapshot, when cached and still valid under
  // this root, guard against rollback.
  auto cached = [&](const char* file, const char* role) -> std::optional<Metadata> {
    if (!in.load) return std::nullopt;
    auto text = in.load(file);
    if (!text) return std::nullopt;
    auto m = ParseMetadata(*text, role);
    // A file that the current root's keys do not sign is dropped, so a root that replaces those
    // keys also lifts the version floor set under them. Expiry is not tested, because an expired
    // file still shows which version was seen.
    if (!m || !VerifyRole(trusted, role, *m)) return std::nullopt;
    return std::move(*m);
  };
  // Both must be read before the store calls below overwrite them, or the new files would be
  // compared with themselves.
  auto oldTimestamp = cached("timestamp.json", "timestamp");
  auto oldSnapshot = cached("snapshot.json", "snapshot");

  // timestamp
  auto tsBody = in.fetch("timestamp.json", kMaxTimestampBytes);
  if (!tsBody) return std::unexpected(tsBody.error());
  if (!*tsBody) return Fail("timestamp metadata not found");
  auto ts = ParseMetadata(**tsBody, "timestamp");
  if (!ts) return std::unexpected(ts.error());
  VELMORA_TRY(VerifyRole(trusted, "timestamp", *ts));
  if (!ts->signed_.contains("meta") || !ts->signed_["meta"].contains("snapshot.json")) {
    return Fail("timestamp metadata names no snapshot");
  }
  const json snapMeta = ts->signed_["meta"]["snapshot.json"];
  std::uint64_t snapVersion = snapMeta.value("version", 0ull);
  if (oldTimestamp) {
    // An equal version passes, since the repository may not have changed since the last run.
    if (versionOf(*ts) < versionOf(*oldTimestamp)) {
      return Failf("timestamp metadata version {} is older than the trusted version {}",
                   versionOf(*ts), versionOf(*oldTimestamp));
    }
    std::uint64_t oldSnap = oldTimestamp->signed_["meta"]["snapshot.json"].value("version", 0ull);
    // Suppose the cached timestamp names snapshot 4: a newer timestamp that names snapshot 3 is
    // still refused.
    if (snapVersion < oldSnap) {
      return Failf("timestamp names snapshot version {}, older than the trusted version {}",
                   snapVersion, oldSnap);
    }
  }
  VELMORA_TRY(CheckExpiry(*ts, "timestamp", now));
  // Kept before the snapshot is fetched, so that even if a later step fails, the next run is held
  // to this version.
  if (in.store) in.store("timestamp.json", ts->raw);

  // snapshot
  std::string snapName =
      consistent ? fmt::format("{}.snapshot.json", snapVersion) : std::string("snapshot.json");
  auto snapBody = in.fetch(snapName, snapMeta.value("length", kMaxSnapshotBytes));
  if (!snapBody) return std::unexpected(snapBody.error());
  if (!*snapBody) return Failf("snapshot metadata {} not found", snapName);
  // The bytes are held against the timestamp's length and hashes before parsing, so a wrong file
  // is refused without going through the JSON code.
  VELMORA_TRY(CheckMetaFile(snapMeta, "snapshot metadata", **snapBody));
  auto snap = ParseMetadata(**snapBody, "snapshot");
  if (!snap) return std::unexpected(snap.error());
  VELMORA_TRY(VerifyRole(trusted, "snapshot", *snap));
  if (versionOf(*snap) != snapVersion) {
    return Failf("snapshot metadata version {} where the timestamp names {}", versionOf(*snap),
                 snapVersion);
  }
  if (oldSnapshot && oldSnapshot->signed_.contains("meta")) {
    // Each file the cached snapshot lists must still be listed, at the same or a higher version.
    // If targets.json was seen at 7, a snapshot that gives 6 or leaves it out is refused.
    for (const auto& [name, old] : oldSnapshot->signed_["meta"].items()) {
      if (!snap->signed_["meta"].contains(name)) {
        return Failf("snapshot metadata no longer lists {}", name);
      }
      if (snap->signed_["meta"][name].value("version", 0ull) < old.value("version", 0ull)) {
        return Failf("snapshot metadata rolls {} back to version {}", name,
                     snap->signed_["meta"][name].value("version", 0ull));
      }
    }
  }
  VELMORA_TRY(CheckExpiry(*snap, "snapshot", now));
  if (in.store) in.store("snapshot.json", snap->raw);

  // targets
  if (!snap->signed_.contains("meta") || !snap->signed_["meta"].contains("targets.json")) {
    return Fail("snapshot metadata names no targets");
  }
  const json targetsMeta = snap->signed_["meta"]["targets.json"];
  std::uint64_t targetsVersion = targetsMeta.value("version", 0ull);
  std::string targetsName =
      consistent ? fmt::format("{}.targets.json", targetsVersion) : std::string("targets.json");
  auto targetsBody = in.fetch(targetsName, targetsMeta.value("length", kMaxTargetsBytes));
  if (!targetsBody) return std::unexpected(targetsBody.error());
  if (!*targetsBody) return Failf("targets metadata {} not found", targetsName);
  VELMORA_TRY(CheckMetaFile(targetsMeta, "targets metadata", **targetsBody));
  auto targets = ParseMetadata(**targetsBody, "targets");
  if (!targets) return std::unexpected(targets.error());
  VELMORA_TRY(VerifyRole(trusted, "targets", *targets));
  // Needed even after CheckMetaFile, because the snapshot entry may carry no hashes and the
  // version is then what binds the two files.
  if (versionOf(*targets) != targetsVersion) {
    return Failf("targets metadata version {} where the snapshot names {}", versionOf(*targets),
                 targetsVersion);
  }
  VELMORA_TRY(CheckExpiry(*targets, "targets", now));
  if (in.store) in.store("targets.json", targets->raw);

  // the target
  const json& list = targets->signed_.value("targets", json::object());
  if (!list.is_object() || !list.contains(kTargetName)) {
    return Failf("target {} not found in the targets metadata", kTargetName);
  }
  const json info = list[kTargetName];
  // The target has no signature of its own; the length and hashes in the signed targets metadata
  // are what vouch for it, so an entry without them is refused.
  if (!info.contains("length") || !info["length"].is_number_unsigned() ||
      !info.contains("hashes") || !info["hashes"].is_object() || info["hashes"].empty()) {
    return Failf("target {} has no length or hashes", kTargetName);
  }
  if (in.load) {
    // The cached copy is returned only when it fits the targets metadata just verified. A stale or
    // damaged copy fails the check and is fetched again.
    if (auto have = in.load(std::string("targets/") + kTargetName);
        have && CheckMetaFile(info, kTargetName, *have)) {
      return *have;
    }
  }
  std::string file = kTargetName;
  if (consistent && info["hashes"].contains("sha256")) {
    // A sha256 of "ab12" would give ab12.trusted_root.json. Only the requested name changes: the
    // cache path below stays the same, so a new version replaces the old one.
    file = info["hashes"]["sha256"].get<std::string>() + "." + kTargetName;
  }
  auto body = in.fetch_target(file, info["length"].get<std::uint64_t>());
  if (!body) return std::unexpected(body.error());
  if (!*body) return Failf("target {} not found", kTargetName);
  VELMORA_TRY(CheckMetaFile(info, std::string("target ") + kTargetName, **body));
  if (in.store) in.store(std::string("targets/") + kTargetName, **body);
  return **body;
}

}  // namespace tuf

namespace {

// Values that are not absolute paths are passed over: XDG_CACHE_HOME "cache" with HOME "/home/u"
// gives "/home/u/.cache". An empty result makes FetchTrustedRoot work without a cache.
std::string cacheBase(const base::EnvLookup& env) {
  if (std::string xdg = env("XDG_CACHE_HOME"); xdg.starts_with('/')) return xdg;
  if (std::string home = env("HOME"); home.starts_with('/')) return home + "/.cache";
  return "";
}

// A directory of ours: created 0700, refused unless it is a real directory
// owned by this user that nobody else can write.
bool ensurePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  // lstat does not follow a symbolic link, so a link to a directory is refused as well. The mask
  // covers reading too: 0700 passes, while 0750 leaves 0050 and fails.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0077) != 0) {
    return false;
  }
  return true;
}

std::optional<std::string> readFileNoFollow(const std::string& path) {
  // O_NOFOLLOW covers just the last part of the path. The directories above it are vetted by
  // ensurePrivateDir before load is set.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[16384];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // A read error discards what was gathered, so a partial file is not taken for a whole one.
  if (n < 0) return std::nullopt;
  return data;
}

}  // namespace

Result<std::string> FetchTrustedRoot(const UpgradeSettings& settings, const base::EnvLookup& env,
                                     const net::Context& ctx) {
  auto fail = [](const Error& e) { return WrapErr("failed to get the trusted root", e); };
  if (Status st = CheckServiceAddress(settings.tuf_repository_url); !st) return fail(st.error());
  std::string base = settings.tuf_repository_url;
  while (base.ends_with('/')) base.pop_back();

  // The cache: <cache>/velmora/tuf/<repository digest>/, owner-only; without
  // a usable one, everything is fetched and nothing kept.
  std::string dir;
  if (std::string c = cacheBase(env); !c.empty()) {
    std::error_code ec;
    // The error code can be ignored: mkdir does not create parents, so ensurePrivateDir fails
    // below if this did not work.
    std::filesystem::create_directories(c + "/velmora", ec);
    std::string tufDir = c + "/velmora/tuf";
    // Each repository gets its own directory, so versions seen at one do not count as rollback at
    // another. Trailing slashes are gone by now, so spellings that differ only in those share it.
    std::string repoDir = tufDir + "/" + host::Sha256Hex(base).substr(0, 16);
    if (ensurePrivateDir(tufDir) && ensurePrivateDir(repoDir) &&
        ensurePrivateDir(repoDir + "/targets")) {
      dir = repoDir;
    }
  }

  auto fetchFrom = [&env, &ctx](const std::string& url,
                                std::uint64_t cap) -> Result<std::optional<std::string>> {
    host::HttpRequest req;
    req.url = url;
    req.timeout = std::chrono::seconds(15);
    req.use_proxy = true;
    req.env = env;
    req.max_body_bytes = cap;
    req.ctx = ctx;
    auto resp = host::PerformHttpRequest(req);
    if (!resp) return std::unexpected(resp.error());
    // Both statuses mean that the file is absent, which is how UpdateRoot learns that there is no
    // newer root. Any other status but 200 is an error and stops the update.
    if (resp->status == 404 || resp->status == 403) return std::optional<std::string>();
    if (resp->status != 200) return Failf("GET {}: HTTP {}", url, resp->status);
    return std::optional<std::string>(std::move(resp->body));
  };

  tuf::RefreshInput in;
  in.now = settings.tuf_clock.value_or(std::chrono::system_clock::now());
  // These capture locals by reference, which holds because Refresh calls them only before it
  // returns and in does not leave this function.
  in.fetch = [&](const std::string& name, std::uint64_t cap) {
    return fetchFrom(base + "/" + name, cap);
  };
  in.fetch_target = [&](const std::string& name, std::uint64_t cap) {
    return fetchFrom(base + "/targets/" + name, cap);
  };
  if (!dir.empty()) {
    in.load = [dir](const std::string& name) { return readFileNoFollow(dir + "/" + name); };
    // A failed write is ignored, since the cache is optional: the file is just fetched again next
    // time.
    in.store = [dir](const std::string& name, std::string_view data) {
      (void)state::WriteFileAtomic(dir + "/" + name, data, 0600);
    };
  }
  in.trusted_root = settings.tuf_initial_root;
  if (in.load) {
    // A cached root counts only when it is a later version that its own keys
    // sign; the embedded root is never replaced by an older one.
    if (auto cachedRoot = in.load("root.json")) {
      auto c = tuf::ParseMetadata(*cachedRoot, "root");
      auto e = tuf::ParseMetadata(settings.tuf_initial_root, "root");
      // With version 10 embedded and a valid 12 cached, the walk starts by asking for
      // 13.root.json. A cached root that is unreadable, badly signed or not newer leaves the
      // embedded one in place.
      if (c && e && tuf::VerifyRole(*c, "root", *c) &&
          c->signed_.value("version", 0ull) > e->signed_.value("version", 0ull)) {
        in.trusted_root = *cachedRoot;
      }
    }
  }
  auto root = tuf::Refresh(in);
  if (!root) return fail(root.error());
  return root;
}

}  // namespace velmora::upgrade
