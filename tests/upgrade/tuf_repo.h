// A TUF repository of our own ed25519 keys, for the trust-root tests.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/http_client.h"
#include "upgrade/tuf_internal.h"

namespace velmora::upgrade::testutil {

using nlohmann::json;

// Each Key makes a fresh Ed25519 pair, so ids and signatures differ from run to run and tests
// can't hard-code them. The destructor frees the handle.
struct Key {
  EVP_PKEY* pkey = nullptr;
  std::string id;
  json pub;
  Key() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey, raw, &len);
    std::string hex;
    for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
    // The id is the SHA-256 of the 64-character hex text, not of the 32 raw bytes. The same string
    // must appear in the root's keys, in a role's keyids and beside the signature.
    id = host::Sha256Hex(hex);
    pub = {{"keytype", "ed25519"}, {"scheme", "ed25519"}, {"keyval", {{"public", hex}}}};
  }
  ~Key() { EVP_PKEY_free(pkey); }
  std::string Sign(const std::string& msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself, so the digest must be null, and signing must be the
    // one-shot call below, without update steps.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (size_t i = 0; i < len; ++i) hex += fmt::format("{:02x}", sig[i]);
    return hex;
  }
};

inline std::string Signed(const json& body, const Key& key) {
  // The signature covers the canonical form of body, not the bytes of the returned file.
  json doc = {{"signed", body},
              {"signatures",
               json::array({{{"keyid", key.id}, {"sig", key.Sign(tuf::CanonicalJSON(body))}}})}};
  return doc.dump();
}

// rootKey signs the root alone; onlineKey signs the other three roles. Both live as long as the
// repository, so roots and files made at different times still match.
struct OwnRepo {
  Key rootKey, onlineKey;
  std::map<std::string, std::string> files;
  std::string target =
      R"({"mediaType":"application/vnd.dev.sigstore.trustedroot+json;version=0.1"})";

  std::string Root() const {
    json roles;
    // The braces around the single id make a JSON array of one string, while the two-item lists
    // around it become object members.
    roles["root"] = {{"keyids", {rootKey.id}}, {"threshold", 1}};
    for (const char* r : {"timestamp", "snapshot", "targets"}) {
      roles[r] = {{"keyids", {onlineKey.id}}, {"threshold", 1}};
    }
    json body = {{"_type", "root"},
                 {"spec_version", "1.0"},
                 {"version", 1},
                 {"expires", "2030-01-01T00:00:00Z"},
                 {"consistent_snapshot", true},
                 {"keys", {{rootKey.id, rootKey.pub}, {onlineKey.id, onlineKey.pub}}},
                 {"roles", roles}};
    return Signed(body, rootKey);
  }
  // Publishes timestamp ts naming snapshot sn, which names targets tg.
  void Publish(int ts, int sn, int tg, std::string targetBody = "") {
    // Only the served body changes: the targets metadata below still gives the length and hash of
    // target, so another body is a mismatch.
    if (targetBody.empty()) targetBody = target;
    json targets = {
        {"_type", "targets"},
        {"spec_version", "1.0"},
        {"version", tg},
        {"expires", "2030-01-01T00:00:00Z"},
        {"targets",
         {{"trusted_root.json",
           {{"length", target.size()}, {"hashes", {{"sha256", host::Sha256Hex(target)}}}}}}}};
    files[fmt::format("{}.targets.json", tg)] = Signed(targets, onlineKey);
    json snapshot = {{"_type", "snapshot"},
                     {"spec_version", "1.0"},
                     {"version", sn},
                     {"expires", "2030-01-01T00:00:00Z"},
                     {"meta", {{"targets.json", {{"version", tg}}}}}};
    // The snapshot is serialised once, before the timestamp, which records the length and hash of
    // exactly these bytes.
    std::string snap = Signed(snapshot, onlineKey);
    files[fmt::format("{}.snapshot.json", sn)] = snap;
    json timestamp = {{"_type", "timestamp"},
                      {"spec_version", "1.0"},
                      {"version", ts},
                      {"expires", "2030-01-01T00:00:00Z"},
                      {"meta",
                       {{"snapshot.json",
                         {{"version", sn},
                          {"length", snap.size()},
                          {"hashes", {{"sha256", host::Sha256Hex(snap)}}}}}}}};
    files["timestamp.json"] = Signed(timestamp, onlineKey);
    // The name comes from target's hash even when targetBody differs, so a changed body is found
    // and refused for its content, not reported missing.
    files["targets/" + host::Sha256Hex(target) + ".trusted_root.json"] = targetBody;
  }
};

}  // namespace velmora::upgrade::testutil
