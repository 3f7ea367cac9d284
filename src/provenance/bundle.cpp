#include "provenance/bundle.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "provenance/json_util.h"

namespace velmora::provenance {
namespace {

Result<std::string> Bytes(const nlohmann::json& j, const char* key, std::string_view what) {
  auto it = j.is_object() ? j.find(key) : j.end();
  if (!j.is_object() || it == j.end() || !it->is_string()) return Failf("missing {}", what);
  auto raw = base::Base64Decode(it->get<std::string>());
  if (!raw) return WrapErr(fmt::format("malformed {}", what), raw.error());
  return *raw;
}

Result<TlogEntry> ParseEntry(const nlohmann::json& j, int minor) {
  TlogEntry e;
  auto index = IntField(j, "logIndex", true);
  if (!index) return std::unexpected(index.error());
  e.log_index = *index;
  const nlohmann::json* id = Path(j, {"logId", "keyId"});
  if (id == nullptr || !id->is_string()) return Fail("missing logId");
  auto raw_id = base::Base64Decode(id->get<std::string>());
  if (!raw_id) return WrapErr("malformed logId", raw_id.error());
  e.log_id = *raw_id;
  const nlohmann::json* kv = Path(j, {"kindVersion"});
  if (kv == nullptr) return Fail("missing kindVersion");
  e.kind = StringField(*kv, "kind");
  e.version = StringField(*kv, "version");
  auto integrated = IntField(j, "integratedTime", false);
  if (!integrated) return std::unexpected(integrated.error());
  e.integrated_time = *integrated;
  e.body_base64 = StringField(j, "canonicalizedBody");
  auto body = Bytes(j, "canonicalizedBody", "canonicalizedBody");
  if (!body) return std::unexpected(body.error());
  e.body = *body;
  if (const nlohmann::json* p = Path(j, {"inclusionPromise"}); p != nullptr) {
    auto set = Bytes(*p, "signedEntryTimestamp", "signedEntryTimestamp");
    if (!set) return std::unexpected(set.error());
    e.signed_entry_timestamp = *set;
  }
  if (const nlohmann::json* p = Path(j, {"inclusionProof"}); p != nullptr) {
    InclusionProof proof;
    auto pi = IntField(*p, "logIndex", true);
    if (!pi) return WrapErr("inclusion proof", pi.error());
    proof.log_index = *pi;
    auto size = IntField(*p, "treeSize", true);
    if (!size) return WrapErr("inclusion proof", size.error());
    proof.tree_size = *size;
    auto root = Bytes(*p, "rootHash", "rootHash");
    if (!root) return WrapErr("inclusion proof", root.error());
    proof.root_hash = *root;
    if (auto it = p->find("hashes"); it != p->end()) {
      if (!it->is_array()) return Fail("inclusion proof: hashes is not a list");
      for (const auto& h : *it) {
        if (!h.is_string()) return Fail("inclusion proof: malformed hash");
        auto raw = base::Base64Decode(h.get<std::string>());
        if (!raw) return WrapErr("inclusion proof: malformed hash", raw.error());
        proof.hashes.push_back(*raw);
      }
    }
    const nlohmann::json* cp = Path(*p, {"checkpoint", "envelope"});
    if (cp != nullptr && cp->is_string()) proof.checkpoint = cp->get<std::string>();
    e.inclusion_proof = std::move(proof);
  }
  if (minor == 1 && !e.signed_entry_timestamp) {
    return Fail("a version 0.1 bundle needs an inclusion promise");
  }
  if (minor >= 2 && !e.inclusion_proof) {
    return Fail("a bundle of version 0.2 or later needs an inclusion proof");
  }
  return e;
}

}  // namespace

Result<int> BundleMinorVersion(std::string_view media_type) {
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.1") return 1;
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.2") return 2;
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.3") return 3;
  if (media_type == "application/vnd.dev.sigstore.bundle.v0.3+json") return 3;
  return Failf("unsupported bundle media type {}",
               media_type.empty() ? std::string("(none)") : std::string(media_type));
}

Result<Bundle> ParseBundle(std::string_view json) {
  auto doc = ParseJson(json, "bundle");
  if (!doc) return std::unexpected(doc.error());
  const nlohmann::json& j = *doc;
  if (!j.is_object()) return Fail("bundle is not a JSON object");
  Bundle b;
  b.media_type = StringField(j, "mediaType");
  auto minor = BundleMinorVersion(b.media_type);
  if (!minor) return std::unexpected(minor.error());
  b.minor_version = *minor;

  const nlohmann::json* vm = Path(j, {"verificationMaterial"});
  if (vm == nullptr || !vm->is_object()) return Fail("bundle has no verification material");
  if (const nlohmann::json* c = Path(*vm, {"certificate"}); c != nullptr) {
    auto der = Bytes(*c, "rawBytes", "certificate");
    if (!der) return std::unexpected(der.error());
    auto cert = ParseCertificateDer(*der);
    if (!cert) return WrapErr("bundle certificate", cert.error());
    b.certificates.push_back(*cert);
  } else if (const nlohmann::json* ch = Path(*vm, {"x509CertificateChain", "certificates"});
             ch != nullptr && ch->is_array()) {
    for (const auto& c : *ch) {
      auto der = Bytes(c, "rawBytes", "certificate");
      if (!der) return std::unexpected(der.error());
      auto cert = ParseCertificateDer(*der);
      if (!cert) return WrapErr("bundle certificate", cert.error());
      b.certificates.push_back(*cert);
    }
  } else if (Path(*vm, {"publicKey"}) != nullptr) {
    return Fail("bundle is signed with a bare public key, not a certificate");
  }
  if (b.certificates.empty()) return Fail("bundle has no signing certificate");

  if (const nlohmann::json* entries = Path(*vm, {"tlogEntries"}); entries != nullptr) {
    if (!entries->is_array()) return Fail("bundle: tlogEntries is not a list");
    for (size_t i = 0; i < entries->size(); ++i) {
      auto e = ParseEntry((*entries)[i], b.minor_version);
      if (!e) return WrapErr(fmt::format("bundle: transparency log entry {}", i), e.error());
      b.tlog_entries.push_back(std::move(*e));
    }
  }
  if (const nlohmann::json* ts = Path(*vm, {"timestampVerificationData", "rfc3161Timestamps"});
      ts != nullptr && ts->is_array()) {
    for (const auto& t : *ts) {
      auto der = Bytes(t, "signedTimestamp", "signedTimestamp");
      if (!der) return WrapErr("bundle: RFC 3161 timestamp", der.error());
      b.rfc3161_timestamps.push_back(*der);
    }
  }

  if (const nlohmann::json* env = Path(j, {"dsseEnvelope"}); env != nullptr) {
    DsseEnvelope d;
    auto payload = Bytes(*env, "payload", "envelope payload");
    if (!payload) return WrapErr("bundle", payload.error());
    d.payload = *payload;
    d.payload_type = StringField(*env, "payloadType");
    if (auto it = env->find("signatures"); it != env->end() && it->is_array()) {
      for (const auto& s : *it) {
        auto sig = Bytes(s, "sig", "envelope signature");
        if (!sig) return WrapErr("bundle", sig.error());
        d.signatures.push_back({*sig, StringField(s, "keyid")});
      }
    }
    b.dsse = std::move(d);
  } else if (Path(j, {"messageSignature"}) != nullptr) {
    b.has_message_signature = true;
  } else {
    return Fail("bundle has neither a DSSE envelope nor a message signature");
  }
  return b;
}

}  // namespace velmora::provenance
