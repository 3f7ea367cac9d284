/*
 * Builds a complete signed bundle in memory, with the trusted root and identity policy to check it
 * against, using fresh P-256 keys and OpenSSL. MakeFixture runs the whole chain: a CA issues a
 * short-lived leaf with embedded SCTs, the leaf signs an in-toto statement, and a log and a
 * timestamp authority vouch for that signature. The order matters, since log entries and
 * timestamps cover the finished signature and the SCTs cover a certificate that does not hold them
 * yet. Options spoil chosen steps, mostly by signing altered input, so the result stays well
 * formed. Certificate serials and the timestamp clock are process-wide state.
 */
#include "provenance/support/fixture_gen.h"

#include <time.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "provenance/crypto.h"

namespace velmora::provenance::testing {
namespace {

using base::Base64Encode;

// Turns a failed OpenSSL step into an exception that names the step, so a broken fixture is not
// mistaken for a verifier result.
void Must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + OpenSslError("failed"));
}

// The DER encoding of a certificate, and of a public key's
// SubjectPublicKeyInfo ("" when it cannot be encoded).
std::string CertificateDer(X509* cert) {
  // A null `buf` makes OpenSSL allocate the output, which is why it is released with OPENSSL_free
  // once copied.
  unsigned char* buf = nullptr;
  int len = i2d_X509(cert, &buf);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  return out;
}

std::string PublicKeyDer(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  int len = i2d_PUBKEY(key, &buf);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  return out;
}

// The curve has to agree with the key type LogJson publishes and with the algorithm bytes written
// into each SCT.
KeyPtr NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  Must(k != nullptr, "key generation");
  return KeyPtr(k, PkeyDeleter{});
}

// Makes a DER-encoded ECDSA signature over the SHA-256 of `data`. The first EVP_DigestSign call
// only reports the largest possible size, 72 bytes for P-256; the second sets the real length,
// often 70 or 71, so the string is cut down to it.
std::string Sign(EVP_PKEY* key, std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Must(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1, "sign init");
  size_t len = 0;
  Must(EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                      data.size()) == 1,
       "sign");
  std::string sig(len, '\0');
  Must(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                      reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1,
       "sign");
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

// Changes one bit and keeps the length, so the value still parses as a hash. `s` must not be
// empty; for a 32-byte hash it is byte 16 that changes.
std::string Flip(std::string s) {
  s[s.size() / 2] ^= 0x01;
  return s;
}

// Wraps bytes in a DER OCTET STRING. The SCT list needs this inner wrapping as well as the one
// every extension value gets.
std::string DerOctets(std::string_view bytes) {
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()));
  unsigned char* buf = nullptr;
  int len = i2d_ASN1_OCTET_STRING(os, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  ASN1_OCTET_STRING_free(os);
  return out;
}

std::string DerUtf8(std::string_view text) {
  ASN1_UTF8STRING* s = ASN1_UTF8STRING_new();
  ASN1_STRING_set(s, text.data(), static_cast<int>(text.size()));
  unsigned char* buf = nullptr;
  int len = i2d_ASN1_UTF8STRING(s, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  ASN1_UTF8STRING_free(s);
  return out;
}

// Adds an extension whose value is exactly `value`.
void AddRawExtension(X509* x, const char* oid, std::string_view value, int nid = NID_undef) {
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size()));
  X509_EXTENSION* ext = nullptr;
  // With a `nid` given, `oid` is not read and may be null, as in the SCT call.
  if (nid != NID_undef) {
    ext = X509_EXTENSION_create_by_NID(nullptr, nid, 0, os);
  } else {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
    ASN1_OBJECT_free(obj);
  }
  // X509_add_ext stores a copy, so the extension and its octets are still ours to free.
  Must(ext != nullptr && X509_add_ext(x, ext, -1) == 1, "extension");
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(os);
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// A null `issuer` means the certificate issues itself.
void AddConfExtension(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Must(ext != nullptr && X509_add_ext(x, ext, -1) == 1, "extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, issued by `issuer` (nullptr: self).
CertPtr NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, int64_t not_before,
                int64_t not_after, const std::function<void(X509*)>& extend) {
  // Counts on across calls, so certificates made in one process get different serials, starting at
  // 1001.
  static long serial = 1000;
  X509* x = X509_new();
  // Versions are encoded from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("velmora-test"), -1, -1, 0);
  // The signing leaf passes no name and is identified by its SAN instead.
  if (!cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_NAME_free(name);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(not_after));
  X509_set_pubkey(x, key);
  // Runs last, when names, dates and key are in place. The certificate is returned unsigned: the
  // caller must sign it afterwards so that the signature covers these extensions.
  extend(x);
  return CertPtr(x, X509Deleter{});
}

// The root signs the intermediate, and the intermediate's key signs leaves. The root key is used
// for nothing else.
struct Ca {
  KeyPtr root_key, inter_key;
  CertPtr root, inter;
};

Ca NewCa(const std::string& name) {
  Ca ca;
  ca.root_key = NewKey();
  ca.inter_key = NewKey();
  const int64_t start = 1577836800;  // 2020-01-01
  const int64_t end = 2051222400;    // 2035-01-01
  ca.root = NewCert(ca.root_key.get(), name + " root", nullptr, start, end, [&](X509* x) {
    AddConfExtension(x, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    AddConfExtension(x, nullptr, NID_key_usage, "critical,keyCertSign,cRLSign");
  });
  Must(X509_sign(ca.root.get(), ca.root_key.get(), EVP_sha256()) > 0, "sign root");
  ca.inter =
      NewCert(ca.inter_key.get(), name + " intermediate", ca.root.get(), start, end, [&](X509* x) {
        // pathlen:0 lets the intermediate issue end certificates but no further CA below it.
        AddConfExtension(x, ca.root.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        AddConfExtension(x, ca.root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
      });
  Must(X509_sign(ca.inter.get(), ca.root_key.get(), EVP_sha256()) > 0, "sign intermediate");
  return ca;
}

std::string Pem(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so it is copied before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Put64, Put16 and Put24 write big-endian integers for the SCT structures; Put16(258) gives the
// bytes 1 and 2. Higher bits are dropped, so a length must fit its width.
std::string Put64(uint64_t v) {
  std::string s;
  for (int b = 7; b >= 0; --b) s.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
  return s;
}
std::string Put16(size_t v) {
  return std::string{static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}
std::string Put24(size_t v) {
  return std::string{static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
                     static_cast<char>(v & 0xff)};
}

// Leaves are hashed with a zero byte in front and inner nodes with a one byte, as in RFC 6962, so
// a leaf can't be passed off as a node.
std::string LeafHash(std::string_view body) {
  std::string b(1, '\0');
  b.append(body);
  return Sha256(b);
}
std::string NodeHash(const std::string& l, const std::string& r) {
  return Sha256(std::string(1, '\1') + l + r);
}
// The largest power of two below `n`, for `n` of at least 2: 7 gives 4, and 8 also gives 4, since
// the left part must be smaller than the whole.
size_t Split(size_t n) {
  size_t k = 1;
  while (k * 2 < n) k *= 2;
  return k;
}
// Root of the half-open range [lo, hi) of values that are already leaf hashes. The range must not
// be empty; a single leaf is its own root. Seven leaves split into 4 and 3, and the 3 into 2 and
// 1.
std::string TreeHash(const std::vector<std::string>& leaves, size_t lo, size_t hi) {
  if (hi - lo == 1) return leaves[lo];
  size_t k = Split(hi - lo);
  return NodeHash(TreeHash(leaves, lo, lo + k), TreeHash(leaves, lo + k, hi));
}
// Collects the sibling hashes from the leaf upwards, because each is pushed after the recursion
// returns. `m` counts from `lo`, not from the start of the tree. For leaf 5 of 7 the path is leaf
// 4, leaf 6, then the root of leaves 0 to 3.
void AuditPath(const std::vector<std::string>& leaves, size_t m, size_t lo, size_t hi,
               std::vector<std::string>& out) {
  if (hi - lo == 1) return;
  size_t k = Split(hi - lo);
  if (m < k) {
    AuditPath(leaves, m, lo, lo + k, out);
    out.push_back(TreeHash(leaves, lo + k, hi));
  } else {
    AuditPath(leaves, m - k, lo + k, hi, out);
    out.push_back(TreeHash(leaves, lo, lo + k));
  }
}

// Without an end the field is left out altogether, which makes the window open-ended.
nlohmann::json Window(int64_t start, std::optional<int64_t> end) {
  nlohmann::json w = {{"start", FormatUnixTime(start)}};
  if (end) w["end"] = FormatUnixTime(*end);
  return w;
}

// Keeps the given order; callers put the issuing certificate first and the root last.
nlohmann::json ChainJson(const std::vector<CertPtr>& chain) {
  nlohmann::json certs = nlohmann::json::array();
  for (const auto& c : chain)
    certs.push_back({{"rawBytes", Base64Encode(CertificateDer(c.get()))}});
  return {{"certificates", certs}};
}

// The key id is the SHA-256 of the same DER that is published. MakeFixture derives the ids in SCTs
// and log entries the same way, so they match when the same key is used.
nlohmann::json LogJson(const std::string& url, EVP_PKEY* key, const nlohmann::json& window) {
  std::string der = PublicKeyDer(key);
  return {{"baseUrl", url},
          {"hashAlgorithm", "SHA2_256"},
          {"publicKey",
           {{"rawBytes", Base64Encode(der)},
            {"keyDetails", "PKIX_ECDSA_P256_SHA_256"},
            {"validFor", window}}},
          {"logId", {{"keyId", Base64Encode(Sha256(der))}}}};
}

// Set by Timestamp just before it creates the response and read back by TsaTime, so calls to
// Timestamp must not overlap.
long g_tsa_time = 0;
int TsaTime(TS_RESP_CTX*, void*, long* sec, long* usec) {
  *sec = g_tsa_time;
  *usec = 0;
  return 1;
}

// Plays both client and authority for an RFC 3161 timestamp over `data`, and returns the DER of
// the token alone, without the response around it.
std::string Timestamp(std::string_view data, X509* tsa_cert, EVP_PKEY* tsa_key, int64_t at) {
  std::string digest = Sha256(data);
  TS_REQ* req = TS_REQ_new();
  TS_REQ_set_version(req, 1);
  TS_MSG_IMPRINT* mi = TS_MSG_IMPRINT_new();
  X509_ALGOR* alg = X509_ALGOR_new();
  X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  TS_MSG_IMPRINT_set_algo(mi, alg);
  TS_MSG_IMPRINT_set_msg(mi, reinterpret_cast<unsigned char*>(digest.data()),
                         static_cast<int>(digest.size()));
  TS_REQ_set_msg_imprint(req, mi);
  // Asks for the signer's certificate to be included in the token.
  TS_REQ_set_cert_req(req, 1);
  // The response is created from an encoded request, so the request is written to a BIO and its
  // parts can be freed before the response is made.
  BIO* reqbio = BIO_new(BIO_s_mem());
  i2d_TS_REQ_bio(reqbio, req);
  TS_MSG_IMPRINT_free(mi);
  X509_ALGOR_free(alg);
  TS_REQ_free(req);

  TS_RESP_CTX* ctx = TS_RESP_CTX_new();
  // OpenSSL accepts only a certificate fit for timestamping here, hence the critical timeStamping
  // usage on the one MakeFixture passes.
  Must(TS_RESP_CTX_set_signer_cert(ctx, tsa_cert) == 1, "tsa cert");
  Must(TS_RESP_CTX_set_signer_key(ctx, tsa_key) == 1, "tsa key");
  TS_RESP_CTX_set_signer_digest(ctx, EVP_sha256());
  ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.57264.2", 1);
  TS_RESP_CTX_set_def_policy(ctx, policy);
  ASN1_OBJECT_free(policy);
  // The request's digest must be among those allowed, or the response would be a rejection with no
  // token.
  TS_RESP_CTX_add_md(ctx, EVP_sha256());
  g_tsa_time = static_cast<long>(at);
  TS_RESP_CTX_set_time_cb(ctx, TsaTime, nullptr);
  TS_RESP* resp = TS_RESP_create_response(ctx, reqbio);
  Must(resp != nullptr, "timestamp response");
  // The token still belongs to `resp`, so it is encoded before the response is freed.
  PKCS7* token = TS_RESP_get_token(resp);
  Must(token != nullptr, "timestamp token");
  unsigned char* buf = nullptr;
  int len = i2d_PKCS7(token, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  TS_RESP_free(resp);
  TS_RESP_CTX_free(ctx);
  BIO_free(reqbio);
  return out;
}

}  // namespace

std::string MerkleLeafHash(std::string_view entry) { return LeafHash(entry); }
// Takes leaf hashes, not raw entries, and at least one of them; MerkleLeafHash produces them.
std::string MerkleRoot(const std::vector<std::string>& leaf_hashes) {
  return TreeHash(leaf_hashes, 0, leaf_hashes.size());
}
// `index` must be below the number of leaves. A tree of one leaf gives an empty path.
std::vector<std::string> MerklePath(const std::vector<std::string>& leaf_hashes, size_t index) {
  std::vector<std::string> out;
  AuditPath(leaf_hashes, index, 0, leaf_hashes.size(), out);
  return out;
}

Fixture MakeFixture(const FixtureOptions& o) {
  const int64_t t0 = kSigningTime;
  Ca ca = NewCa("velmora-test ca");
  // The trusted root below lists `ca` in either case, so a leaf issued by the stranger has a sound
  // chain that leads to no trusted anchor.
  Ca other_ca = o.leaf_from_other_ca ? NewCa("stranger ca") : Ca{};
  const Ca& signer_ca = o.leaf_from_other_ca ? other_ca : ca;
  // The stray keys can sign, but their public halves are left out of the trusted root, which is
  // how an unknown log is made.
  KeyPtr ct_key = NewKey(), stray_ct_key = NewKey(), log_key = NewKey(), stray_log_key = NewKey();

  // The signing certificate, its SCT signed over the certificate without it.
  KeyPtr leaf_key = NewKey();
  // Valid for ten minutes from the signing time, so the time a verifier checks it at decides the
  // outcome.
  CertPtr leaf = NewCert(leaf_key.get(), "", signer_ca.inter.get(), t0, t0 + 600, [&](X509* x) {
    AddConfExtension(x, signer_ca.inter.get(), NID_key_usage, "critical,digitalSignature");
    AddConfExtension(x, signer_ca.inter.get(), NID_ext_key_usage,
                     o.code_signing ? "codeSigning" : "emailProtection");
    AddConfExtension(x, signer_ca.inter.get(), NID_subject_alt_name,
                     ("critical,URI:" + o.san).c_str());
    // The legacy issuer extension holds the bare text, the newer one a DER UTF8String.
    if (o.issuer_legacy_encoding) {
      AddRawExtension(x, kOidIssuerLegacy, o.issuer);
    } else {
      AddRawExtension(x, kOidIssuer, DerUtf8(o.issuer));
    }
    // An empty option leaves the extension out instead of writing an empty one.
    auto workflow = [&](const char* oid, const std::string& v) {
      if (!v.empty()) AddRawExtension(x, oid, o.workflow_der_encoding ? DerUtf8(v) : v);
    };
    workflow(kOidWorkflowName, o.workflow_name);
    workflow(kOidWorkflowRepository, o.workflow_repository);
    if (!o.source_ref.empty()) {
      if (o.source_ref_legacy_only) {
        AddRawExtension(x, kOidWorkflowRef, o.source_ref);
      } else {
        AddRawExtension(x, kOidSourceRepositoryRef, DerUtf8(o.source_ref));
      }
    }
  });
  // Besides signing, this fills in the signature algorithm inside the part the SCTs cover. With no
  // SCTs it is also the final signature.
  Must(X509_sign(leaf.get(), signer_ca.inter_key.get(), EVP_sha256()) > 0, "sign leaf");
  if (o.scts > 0) {
    unsigned char* tbs_buf = nullptr;
    int tbs_len = i2d_re_X509_tbs(leaf.get(), &tbs_buf);
    std::string tbs(reinterpret_cast<char*>(tbs_buf), static_cast<size_t>(tbs_len));
    OPENSSL_free(tbs_buf);
    std::string issuer_key_hash = Sha256(PublicKeyDer(X509_get0_pubkey(signer_ca.inter.get())));
    EVP_PKEY* ct = o.sct_unknown_log ? stray_ct_key.get() : ct_key.get();
    std::string log_id = Sha256(PublicKeyDer(ct));
    std::string list;
    for (int i = 0; i < o.scts; ++i) {
      // SCT times are in milliseconds and one second apart, the first at t0 + 1 second.
      uint64_t ts = static_cast<uint64_t>(t0 + 1 + i) * 1000;
      // The signed input of RFC 6962 for a precertificate: version and signature type, time, entry
      // type 1, the issuer's key hash, the length-prefixed certificate body and empty extensions.
      // The explicit lengths keep the zero bytes, which would otherwise end the literals.
      std::string signed_data = std::string("\0\0", 2) + Put64(ts) + std::string("\0\1", 2) +
                                issuer_key_hash + Put24(tbs.size()) + tbs + Put16(0);
      std::string sig = Sign(ct, signed_data);
      // A genuine signature over one byte more, so it parses and fails only when verified.
      if (o.sct_bad_signature) sig = Sign(ct, signed_data + "x");
      std::string sct = std::string(1, '\0') + log_id + Put64(ts) + Put16(0) +
                        std::string("\4\3", 2) + Put16(sig.size()) + sig;
      list += Put16(sct.size()) + sct;
    }
    // Added after `tbs` was taken, so the SCTs cover the certificate without them. The change
    // makes the earlier signature stale, hence the second signing.
    AddRawExtension(leaf.get(), nullptr, DerOctets(Put16(list.size()) + list), NID_ct_precert_scts);
    Must(X509_sign(leaf.get(), signer_ca.inter_key.get(), EVP_sha256()) > 0, "sign leaf");
  }

  // The statement and its envelope.
  std::string artifact_digest = Sha256(o.subject_other_digest ? o.artifact + "x" : o.artifact);
  nlohmann::json statement = {
      {"_type", "https://in-toto.io/Statement/v1"},
      {"subject",
       {{{"name", "velmora.tar.gz"}, {"digest", {{"sha256", HexEncode(artifact_digest)}}}}}},
      {"predicateType", "https://slsa.dev/provenance/v1"},
      {"predicate", {{"runDetails", {{"builder", {{"id", o.builder_id}}}}}}}};
  // Serialized once, so the bytes that are signed, hashed for the log and put in the envelope are
  // the same.
  std::string payload = statement.dump();
  const std::string payload_type = "application/vnd.in-toto+json";
  // The signature covers the DSSE pre-authentication encoding, which binds the payload type as
  // well as the payload.
  std::string pae = DssePae(payload_type, payload);
  std::string sig = Sign(leaf_key.get(), o.dsse_bad_signature ? pae + "x" : pae);

  // The transparency log: our entry among a few others.
  nlohmann::json entries = nlohmann::json::array();
  EVP_PKEY* tlog = o.log_unknown ? stray_log_key.get() : log_key.get();
  std::string tlog_id = Sha256(PublicKeyDer(tlog));
  // The entries share one body and differ in their log index: 9000, 9001 and so on.
  for (int n = 0; n < o.tlog_entries; ++n) {
    nlohmann::json body = {
        {"apiVersion", "0.0.1"},
        {"kind", "dsse"},
        {"spec",
         {{"envelopeHash", {{"algorithm", "sha256"}, {"value", HexEncode(Sha256(payload + sig))}}},
          {"payloadHash",
           {{"algorithm", "sha256"},
            {"value", HexEncode(Sha256(o.body_other_payload ? payload + " " : payload))}}},
          {"signatures",
           {{{"signature", Base64Encode(sig)}, {"verifier", Base64Encode(Pem(leaf.get()))}}}}}}};
    std::string body_text = body.dump();
    int64_t integrated = o.integrated_time_zero ? 0 : t0 + o.integrated_offset;
    int64_t log_index = 9000 + n;
    nlohmann::json entry = {{"logIndex", std::to_string(log_index)},
                            {"logId", {{"keyId", Base64Encode(tlog_id)}}},
                            {"kindVersion", {{"kind", "dsse"}, {"version", "0.0.1"}}},
                            {"integratedTime", std::to_string(integrated)},
                            {"canonicalizedBody", Base64Encode(body_text)}};
    if (o.promise) {
      // The promise signs these exact bytes: compact JSON with sorted keys, which nlohmann::json
      // gives by default. The time and index are numbers and the log id is hex here, though the
      // entry itself holds strings and base64.
      std::string canonical = nlohmann::json{
          {"body", Base64Encode(body_text)},
          {"integratedTime", integrated},
          {"logID", HexEncode(tlog_id)},
          {"logIndex", log_index}}.dump();
      std::string set = Sign(tlog, canonical);
      if (o.promise_bad) set = Sign(tlog, canonical + " ");
      entry["inclusionPromise"] = {{"signedEntryTimestamp", Base64Encode(set)}};
    }
    if (o.proof) {
      std::vector<std::string> leaves;
      // Our entry takes the place of filler leaf 5 in a tree of seven. The proof's index is this
      // place in the tree, not the entry's own 9000-based index.
      for (int i = 0; i < 7; ++i) leaves.push_back(LeafHash("other entry " + std::to_string(i)));
      const size_t index = 5;
      leaves[index] = LeafHash(body_text);
      std::vector<std::string> path;
      AuditPath(leaves, index, 0, leaves.size(), path);
      if (o.proof_bad) path[0] = Flip(path[0]);
      std::string root_hash = TreeHash(leaves, 0, leaves.size());
      // The checkpoint is then validly signed but names another root than the proof leads to.
      std::string note_root = o.checkpoint_other_root ? Flip(root_hash) : root_hash;
      // The checkpoint's signed text is three lines: origin, tree size and root hash. The newline
      // after the last one is signed too.
      std::string text = "velmora-test-log - 42\n" + std::to_string(leaves.size()) + "\n" +
                         Base64Encode(note_root) + "\n";
      std::string note_sig = Sign(tlog, o.checkpoint_bad_signature ? text + "x" : text);
      // A blank line ends the text. The signature line begins with an em dash in UTF-8, then the
      // log's name and the base64 of a four-byte key hint, cut from the log id, followed by the
      // signature.
      std::string note = text + "\n\xE2\x80\x94 velmora-test-log " +
                         Base64Encode(tlog_id.substr(0, 4) + note_sig) + "\n";
      nlohmann::json hashes = nlohmann::json::array();
      for (const auto& h : path) hashes.push_back(Base64Encode(h));
      entry["inclusionProof"] = {{"logIndex", std::to_string(index)},
                                 {"rootHash", Base64Encode(root_hash)},
                                 {"treeSize", std::to_string(leaves.size())},
                                 {"hashes", hashes},
                                 {"checkpoint", {{"envelope", note}}}};
    }
    entries.push_back(entry);
  }

  // The timestamp authority.
  KeyPtr tsa_root_key = NewKey(), tsa_key = NewKey();
  // This authority has no intermediate: its root signs the timestamping certificate directly.
  CertPtr tsa_root = NewCert(
      tsa_root_key.get(), "velmora-test tsa root", nullptr, 1577836800, 2051222400, [&](X509* x) {
        AddConfExtension(x, nullptr, NID_basic_constraints, "critical,CA:TRUE");
        AddConfExtension(x, nullptr, NID_key_usage, "critical,keyCertSign,cRLSign");
      });
  Must(X509_sign(tsa_root.get(), tsa_root_key.get(), EVP_sha256()) > 0, "sign tsa root");
  CertPtr tsa_cert = NewCert(
      tsa_key.get(), "velmora-test tsa", tsa_root.get(), 1577836800, 2051222400, [&](X509* x) {
        AddConfExtension(x, tsa_root.get(), NID_key_usage, "critical,digitalSignature");
        AddConfExtension(x, tsa_root.get(), NID_ext_key_usage, "critical,timeStamping");
      });
  Must(X509_sign(tsa_cert.get(), tsa_root_key.get(), EVP_sha256()) > 0, "sign tsa");

  nlohmann::json material;
  // These two versions carry the certificate as a chain, here of the leaf alone; any other media
  // type gets the single certificate field.
  if (o.media_type == "application/vnd.dev.sigstore.bundle+json;version=0.1" ||
      o.media_type == "application/vnd.dev.sigstore.bundle+json;version=0.2") {
    material["x509CertificateChain"] = ChainJson({leaf});
  } else {
    material["certificate"] = {{"rawBytes", Base64Encode(CertificateDer(leaf.get()))}};
  }
  material["tlogEntries"] = entries;
  nlohmann::json stamps = nlohmann::json::array();
  if (o.tsa) {
    // The timestamp covers the raw signature bytes, not their base64. The spoiled variant is a
    // valid token for other bytes.
    std::string token =
        Timestamp(o.tsa_bad ? sig + "x" : sig, tsa_cert.get(), tsa_key.get(), t0 + o.tsa_offset);
    stamps.push_back({{"signedTimestamp", Base64Encode(token)}});
  }
  material["timestampVerificationData"] = {{"rfc3161Timestamps", stamps}};

  nlohmann::json bundle = {{"mediaType", o.media_type},
                           {"verificationMaterial", material},
                           {"dsseEnvelope",
                            {{"payload", Base64Encode(payload)},
                             {"payloadType", payload_type},
                             {"signatures", {{{"sig", Base64Encode(sig)}, {"keyid", ""}}}}}}};

  const int64_t window_start = 1704067200;  // 2024-01-01
  // The excluding CA window closes a day before the signing time, and the excluding log window
  // below opens an hour after it.
  nlohmann::json ca_window = o.ca_window_excludes_signing ? Window(window_start, t0 - 86400)
                                                          : Window(window_start, std::nullopt);
  nlohmann::json log_window = o.log_window_excludes_signing ? Window(t0 + 3600, std::nullopt)
                                                            : Window(window_start, std::nullopt);
  // Only public material goes in here: the log and CT keys and the two certificate chains, each
  // with its validity window.
  nlohmann::json root = {
      {"mediaType", "application/vnd.dev.sigstore.trustedroot+json;version=0.1"},
      {"tlogs", {LogJson("https://tlog.velmora.test", log_key.get(), log_window)}},
      {"certificateAuthorities",
       {{{"subject", {{"organization", "velmora-test"}, {"commonName", "velmora-test ca"}}},
         {"uri", "https://ca.velmora.test"},
         {"certChain", ChainJson({ca.inter, ca.root})},
         {"validFor", ca_window}}}},
      {"ctlogs",
       {LogJson("https://ct.velmora.test", ct_key.get(), Window(window_start, std::nullopt))}},
      {"timestampAuthorities",
       {{{"subject", {{"organization", "velmora-test"}, {"commonName", "velmora-test tsa"}}},
         {"uri", "https://tsa.velmora.test"},
         {"certChain", ChainJson({tsa_cert, tsa_root})},
         {"validFor", Window(window_start, std::nullopt)}}}}};

  Fixture f;
  f.artifact = o.artifact;
  f.bundle_json = bundle.dump(1);
  f.trusted_root_json = root.dump(1);
  // Issuer, repository and name follow the options and so match the certificate, but the SAN
  // pattern is fixed: a different `o.san` has to fit it or the identity check fails.
  f.policy = IdentityPolicy{
      .san_regex =
          R"(^https://github\.com/maker/release-tools/\.github/workflows/delegator\.yml@refs/tags/.*$)",
      .issuer = o.issuer,
      .workflow_repository = o.workflow_repository,
      .workflow_name = o.workflow_name,
  };
  // Fixed as well, whatever `o.builder_id` says, so a changed builder id can be tested against it.
  f.builder_prefix = "https://github.com/maker/velmora/.github/workflows/release.yml@refs/tags/";
  return f;
}

}  // namespace velmora::provenance::testing
