// Checks on transparency-log entries: body, inclusion promise, inclusion
// proof and checkpoint, times.
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/error.h"
#include "provenance/bundle.h"
#include "provenance/checks.h"
#include "provenance/crypto.h"
#include "provenance/json_util.h"
#include "provenance/trusted_root.h"

namespace velmora::provenance {
namespace {

// Hash of an inner Merkle tree node. The leading byte 1 keeps it apart from a leaf hash, which
// starts with byte 0, so a node cannot be passed off as a leaf. The order of the children matters.
std::string HashChildren(std::string_view left, std::string_view right) {
  std::string buf;
  buf.reserve(1 + left.size() + right.size());
  buf.push_back(1);
  buf.append(left);
  buf.append(right);
  return Sha256(buf);
}

// The certificate a body names (base64 of its PEM text) equals `leaf`.
bool SameCertificate(const std::string& pem_base64, X509* leaf) {
  auto pem = base::Base64Decode(pem_base64);
  if (!pem) return false;
  auto cert = ParseCertificatePem(*pem);
  if (!cert) return false;
  // X509_cmp returns 0 for equal certificates. Comparing parsed certificates rather than text
  // means that PEM line breaks play no part.
  return X509_cmp(cert->get(), leaf) == 0;
}

// Compares a hash object of the body with a raw digest. The value must be lower-case hex, as
// HexEncode writes it; a null pointer, which Path returns for a missing member, is an error here.
Status CheckHash(const nlohmann::json* h, std::string_view want_raw, const char* what) {
  if (h == nullptr || !h->is_object()) return Failf("body has no {}", what);
  if (StringField(*h, "algorithm") != "sha256") return Failf("body's {} is not SHA-256", what);
  if (StringField(*h, "value") != HexEncode(want_raw)) {
    return Failf("body's {} does not match the envelope", what);
  }
  return Ok();
}

}  // namespace

// Ties a log entry to this envelope and certificate: the body must carry the payload's hash and
// the same signatures made with the same certificate. Without this, a genuine entry for some other
// artifact could be attached. The two supported kinds hold the same facts in different places, so
// each has its own branch.
Status CheckTlogBody(const TlogEntry& entry, const DsseEnvelope& env, X509* leaf) {
  auto doc = ParseJson(entry.body, "log entry body");
  if (!doc) return std::unexpected(doc.error());
  const nlohmann::json& body = *doc;
  // The branches below are chosen by the entry's own kind and version, so these must first agree
  // with what the logged body says.
  if (StringField(body, "kind") != entry.kind || StringField(body, "apiVersion") != entry.version) {
    return Fail("log entry body: its kind and version differ from the entry's");
  }
  std::string payload_hash = Sha256(env.payload);
  if (entry.kind == "dsse" && entry.version == "0.0.1") {
    const nlohmann::json* spec = Path(body, {"spec"});
    if (spec == nullptr) return Fail("log entry body: no spec");
    auto r = CheckHash(Path(*spec, {"payloadHash"}), payload_hash, "payload hash");
    if (!r) return WrapErr("log entry body", r.error());
    const nlohmann::json* sigs = Path(*spec, {"signatures"});
    // Equal counts are required as well as a match for each envelope signature, while the order of
    // the logged ones is free.
    if (sigs == nullptr || !sigs->is_array() || sigs->size() != env.signatures.size()) {
      return Fail("log entry body: its signatures differ from the envelope's");
    }
    for (const auto& s : env.signatures) {
      bool found = false;
      for (const auto& b : *sigs) {
        auto raw = base::Base64Decode(StringField(b, "signature"));
        // Signature and certificate must match within the same logged item; a match spread over
        // two items does not count.
        if (raw && *raw == s.sig && SameCertificate(StringField(b, "verifier"), leaf)) found = true;
      }
      if (!found) return Fail("log entry body: its signatures differ from the envelope's");
    }
    return Ok();
  }
  if (entry.kind == "intoto" && entry.version == "0.0.2") {
    const nlohmann::json* content = Path(body, {"spec", "content"});
    if (content == nullptr) return Fail("log entry body: no content");
    auto r = CheckHash(Path(*content, {"payloadHash"}), payload_hash, "payload hash");
    if (!r) return WrapErr("log entry body", r.error());
    const nlohmann::json* logged = Path(*content, {"envelope"});
    // The payload hash does not cover the payload type, so the type is compared on its own.
    if (logged == nullptr || StringField(*logged, "payloadType") != env.payload_type) {
      return Fail("log entry body: its payload type differs from the envelope's");
    }
    const nlohmann::json* sigs = Path(*logged, {"signatures"});
    if (sigs == nullptr || !sigs->is_array() || sigs->size() != env.signatures.size()) {
      return Fail("log entry body: its signatures differ from the envelope's");
    }
    for (const auto& s : env.signatures) {
      bool found = false;
      for (const auto& b : *sigs) {
        // The logged signature is the base64 text of the signature, encoded again.
        auto once = base::Base64Decode(StringField(b, "sig"));
        // An item that cannot be decoded is passed over, since a later one may still match.
        if (!once) continue;
        auto raw = base::Base64Decode(*once);
        if (raw && *raw == s.sig && SameCertificate(StringField(b, "publicKey"), leaf)) {
          found = true;
        }
      }
      if (!found) return Fail("log entry body: its signatures differ from the envelope's");
    }
    return Ok();
  }
  // Other kinds are refused rather than ignored, because nothing would link their body to the
  // envelope.
  return Failf("log entry body: unsupported entry kind {} {}", entry.kind, entry.version);
}

// Rebuilds the JSON text the log signed and verifies the signed entry timestamp over it. The text
// must match byte for byte, so key order and spacing are fixed. Base64, hex and integers need no
// JSON escaping, which is why plain formatting is enough. The index used is the entry's own, not
// the one in the inclusion proof.
Status CheckInclusionPromise(const TlogEntry& entry, const LogKey& log) {
  if (!entry.signed_entry_timestamp) return Fail("inclusion promise: none");
  // Canonical JSON: keys sorted, no spaces.
  std::string canonical =
      fmt::format(R"({{"body":"{}","integratedTime":{},"logID":"{}","logIndex":{}}})",
                  base::Base64Encode(entry.body), entry.integrated_time, HexEncode(entry.log_id),
                  entry.log_index);
  if (!VerifySignature(log.key.get(), canonical, *entry.signed_entry_timestamp)) {
    return Fail("inclusion promise: signed entry timestamp does not verify");
  }
  return Ok();
}

// Recomputes the Merkle root from the entry's body and the sibling hashes, going from leaf to
// root. fn is the position of the current node in its level and sn that of the level's last node;
// both halve on each step up. This shows only that the body fits the root the proof states;
// CheckCheckpoint ties that root to the log's key.
Status CheckInclusionProof(const TlogEntry& entry) {
  if (!entry.inclusion_proof) return Fail("inclusion proof: none");
  const InclusionProof& p = *entry.inclusion_proof;
  // Also keeps the conversions to unsigned below from wrapping, since tree_size - 1 and log_index
  // are then at least 0.
  if (p.tree_size <= 0 || p.log_index < 0 || p.log_index >= p.tree_size) {
    return Fail("inclusion proof: index outside the tree");
  }
  std::string leaf;
  // Leaf hashes start with byte 0, inner nodes with byte 1.
  leaf.push_back(0);
  leaf += entry.body;
  std::string r = Sha256(leaf);
  uint64_t fn = static_cast<uint64_t>(p.log_index);
  uint64_t sn = static_cast<uint64_t>(p.tree_size - 1);
  for (const auto& h : p.hashes) {
    if (h.size() != 32) return Fail("inclusion proof: malformed hash");
    // sn is 0 once the root is reached, so a further hash has no place in the tree.
    if (sn == 0) return Fail("inclusion proof: path longer than the tree");
    // An odd node is a right child, so its sibling goes on the left. The last node of a level also
    // takes its next sibling from the left, even when its position is even.
    if ((fn & 1) != 0 || fn == sn) {
      r = HashChildren(h, r);
      if ((fn & 1) == 0) {
        // A last node without a right sibling moves up unchanged, so those levels use no hash.
        // With 5 leaves and index 4, fn and sn start at 4; the single hash is joined on the left,
        // this loop brings both to 1, and the shifts after it bring them to 0.
        while ((fn & 1) == 0 && fn != 0) {
          fn >>= 1;
          sn >>= 1;
        }
      }
    } else {
      r = HashChildren(r, h);
    }
    fn >>= 1;
    sn >>= 1;
  }
  // A path that stops early leaves sn above 0. A tree of one leaf starts with sn at 0 and needs no
  // hashes.
  if (sn != 0) return Fail("inclusion proof: path shorter than the tree");
  if (r != p.root_hash) return Fail("inclusion proof: computed root hash differs from the proof's");
  return Ok();
}

// Checks that the log signed the tree size and root hash used by the inclusion proof. The note has
// a text part, a blank line and then signature lines; one valid signature by this log is enough.
Status CheckCheckpoint(const InclusionProof& proof, const LogKey& log) {
  const std::string& note = proof.checkpoint;
  if (note.empty()) return Fail("checkpoint: none");
  size_t split = note.find("\n\n");
  if (split == std::string::npos) return Fail("checkpoint: malformed note");
  // Keeps the first of the two newlines, because the signature covers the text with its final
  // newline.
  std::string text = note.substr(0, split + 1);
  // text: origin, tree size, root hash, then optional lines.
  std::vector<std::string> lines;
  // The text ends with a newline, so find succeeds on each pass and pos reaches the end exactly.
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (lines.size() < 3) return Fail("checkpoint: malformed note");
  if (lines[1] != std::to_string(proof.tree_size)) {
    return Fail("checkpoint: tree size differs from the inclusion proof's");
  }
  auto root = base::Base64Decode(lines[2]);
  if (!root || *root != proof.root_hash) {
    return Fail("checkpoint: root hash differs from the inclusion proof's");
  }
  std::string_view sigs = std::string_view(note).substr(split + 2);
  // Each signature starts with a four-byte key hint, matched here with the first bytes of the log
  // ID. It only selects candidate lines; the key decides.
  std::string hint = log.log_id.substr(0, 4);
  bool any = false;
  while (!sigs.empty()) {
    size_t nl = sigs.find('\n');
    std::string_view line = sigs.substr(0, nl);
    sigs = nl == std::string_view::npos ? std::string_view() : sigs.substr(nl + 1);
    constexpr std::string_view kDash = "\xE2\x80\x94 ";
    if (line.substr(0, kDash.size()) != kDash) continue;
    line.remove_prefix(kDash.size());
    // Base64 has no spaces, so the last space ends the signer's name even if the name contains
    // some.
    size_t sp = line.rfind(' ');
    if (sp == std::string_view::npos) continue;
    auto raw = base::Base64Decode(line.substr(sp + 1));
    // Five bytes is the least that holds the hint and one byte of signature. Lines of other
    // signers are skipped, not treated as errors.
    if (!raw || raw->size() < 5 || raw->substr(0, 4) != hint) continue;
    // Separates the two failures reported at the end: no line with the log's hint, or such lines
    // but none that verifies.
    any = true;
    if (VerifySignature(log.key.get(), text, raw->substr(4))) return Ok();
  }
  if (!any) return Fail("checkpoint: no signature by the log");
  return Fail("checkpoint: signature does not verify");
}

// Finds the log by its ID, ties the body to the envelope, then checks whatever evidence the entry
// carries. Promise and proof are each optional, but one must be present, and one that is present
// must verify even if the other already did.
Result<TlogResult> CheckTlogEntry(const TlogEntry& entry, const DsseEnvelope& env, X509* leaf,
                                  const TrustedRoot& root) {
  const LogKey* log = root.FindTlog(entry.log_id);
  if (log == nullptr) {
    return Failf("log {} is not in the trusted root", HexEncode(entry.log_id));
  }
  VELMORA_TRY(CheckTlogBody(entry, env, leaf));
  if (!entry.signed_entry_timestamp && !entry.inclusion_proof) {
    return Fail("entry has neither an inclusion promise nor an inclusion proof");
  }
  TlogResult r;
  if (entry.signed_entry_timestamp) {
    VELMORA_TRY(CheckInclusionPromise(entry, *log));
    r.promise_verified = true;
  }
  if (entry.inclusion_proof) {
    VELMORA_TRY(CheckInclusionProof(entry));
    VELMORA_TRY(CheckCheckpoint(*entry.inclusion_proof, *log));
    r.proof_verified = true;
  }
  // The signed entry timestamp covers the integrated time; an inclusion
  // proof covers the body alone. An entry with only a proof is in the log,
  // but its time is whatever the bundle says, so it yields no verified time.
  if (r.promise_verified && entry.integrated_time != 0) {
    int64_t t = entry.integrated_time;
    int64_t not_before = Asn1TimeToUnix(X509_get0_notBefore(leaf));
    int64_t not_after = Asn1TimeToUnix(X509_get0_notAfter(leaf));
    // Both ends count as valid. The logged time shows that the signature existed while the
    // certificate was valid, even if it has expired since.
    if (t < not_before || t > not_after) {
      return Failf("integrated time {} is outside the certificate's validity ({} to {})",
                   FormatUnixTime(t), FormatUnixTime(not_before), FormatUnixTime(not_after));
    }
    // The log's key must also have been in use at that time.
    if (!log->valid.Contains(t)) {
      return Failf("integrated time {} is outside the validity of log {}", FormatUnixTime(t),
                   log->base_url);
    }
    r.integrated_time = t;
  }
  return r;
}

}  // namespace velmora::provenance
