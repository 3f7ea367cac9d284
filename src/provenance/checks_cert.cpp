// Checks on the signing certificate: its chain, usage, identity and SCTs.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/ct.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "provenance/checks.h"
#include "provenance/crypto.h"
#include "provenance/trusted_root.h"

namespace velmora::provenance {
namespace {

std::string Quoted(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// The inner bytes of a DER string value that spans all of `der`.
std::optional<std::string> UnwrapDerString(std::string_view der) {
  if (der.size() < 2) return std::nullopt;
  unsigned char tag = static_cast<unsigned char>(der[0]);
  if (tag != 0x0c && tag != 0x16 && tag != 0x13) return std::nullopt;
  size_t len = static_cast<unsigned char>(der[1]);
  size_t header = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || der.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(der[2 + i]);
    header += n;
  }
  if (header + len != der.size()) return std::nullopt;
  return std::string(der.substr(header));
}

struct StoreCtx {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  STACK_OF(X509) * untrusted = sk_X509_new_null();
  ~StoreCtx() {
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    sk_X509_free(untrusted);
  }
};

}  // namespace

std::optional<std::string> ExtensionText(X509* cert, const char* oid) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  if (obj == nullptr) return std::nullopt;
  int idx = X509_get_ext_by_OBJ(cert, obj, -1);
  ASN1_OBJECT_free(obj);
  if (idx < 0) return std::nullopt;
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, idx));
  std::string_view raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
  if (auto inner = UnwrapDerString(raw)) return inner;
  return std::string(raw);
}

Result<std::string> CertificateIssuer(X509* cert) {
  auto current = ExtensionText(cert, kOidIssuer);
  auto legacy = ExtensionText(cert, kOidIssuerLegacy);
  if (current && legacy && *current != *legacy) {
    return Failf("certificate names two issuers, {} and {}", Quoted(*current), Quoted(*legacy));
  }
  if (current) return *current;
  if (legacy) return *legacy;
  return Fail("certificate has no issuer extension");
}

std::optional<std::string> SourceRepositoryRef(X509* cert) {
  if (auto ref = ExtensionText(cert, kOidSourceRepositoryRef)) return ref;
  return ExtensionText(cert, kOidWorkflowRef);
}

Status CheckCodeSigningUsage(X509* leaf) {
  if (X509_get_ext_by_NID(leaf, NID_key_usage, -1) < 0 ||
      (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) == 0) {
    return Fail("certificate usage: key usage lacks digital signature");
  }
  if (X509_get_ext_by_NID(leaf, NID_ext_key_usage, -1) < 0 ||
      (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
    return Fail("certificate usage: extended key usage lacks code signing");
  }
  return Ok();
}

Status CheckIdentity(X509* leaf, const IdentityPolicy& policy) {
  RE2 re(policy.san_regex, RE2::Quiet);
  if (!re.ok()) {
    return Failf("certificate identity: invalid identity regex {}: {}", Quoted(policy.san_regex),
                 re.error());
  }
  std::vector<std::string> names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type == GEN_URI || gn->type == GEN_EMAIL) {
      const ASN1_IA5STRING* s = gn->d.ia5;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    }
  }
  GENERAL_NAMES_free(sans);
  if (names.empty()) return Fail("certificate identity: no subject alternative name");
  bool matched = false;
  for (const auto& n : names) matched = matched || RE2::PartialMatch(n, re);
  if (!matched) {
    return Failf("certificate identity: subject alternative name {} does not match {}",
                 Quoted(names.front()), Quoted(policy.san_regex));
  }
  auto issuer = CertificateIssuer(leaf);
  if (!issuer) return WrapErr("certificate identity", issuer.error());
  if (*issuer != policy.issuer) {
    return Failf("certificate identity: issuer {}, expected {}", Quoted(*issuer),
                 Quoted(policy.issuer));
  }
  auto check = [&](const char* oid, const std::string& want, const char* what) -> Status {
    if (want.empty()) return Ok();
    auto got = ExtensionText(leaf, oid);
    if (!got) return Failf("certificate identity: no {} extension", what);
    if (*got != want) {
      return Failf("certificate identity: {} {}, expected {}", what, Quoted(*got), Quoted(want));
    }
    return Ok();
  };
  VELMORA_TRY(check(kOidWorkflowRepository, policy.workflow_repository, "workflow repository"));
  VELMORA_TRY(check(kOidWorkflowName, policy.workflow_name, "workflow name"));
  return Ok();
}

Result<std::vector<CertPtr>> CheckCertificateChain(X509* leaf, const TrustedRoot& root,
                                                   int64_t at) {
  std::string last_error;
  for (const auto& ca : root.certificate_authorities) {
    if (!ca.valid.Contains(at) || ca.chain.empty()) continue;
    StoreCtx s;
    X509_STORE_add_cert(s.store, ca.chain.back().get());
    for (size_t i = 0; i + 1 < ca.chain.size(); ++i) sk_X509_push(s.untrusted, ca.chain[i].get());
    if (X509_STORE_CTX_init(s.ctx, s.store, leaf, s.untrusted) != 1) {
      return Fail("certificate chain: " + OpenSslError("cannot set up verification"));
    }
    X509_STORE_CTX_set_time(s.ctx, 0, static_cast<time_t>(at));
    if (X509_verify_cert(s.ctx) == 1) {
      std::vector<CertPtr> chain;
      STACK_OF(X509)* got = X509_STORE_CTX_get1_chain(s.ctx);
      for (int i = 0; i < sk_X509_num(got); ++i) {
        chain.emplace_back(sk_X509_value(got, i), X509Deleter{});
      }
      sk_X509_free(got);  // the references moved into `chain`
      return chain;
    }
    last_error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(s.ctx));
    ERR_clear_error();
  }
  if (last_error.empty()) {
    return Failf("certificate chain: no certificate authority of the trusted root is valid at {}",
                 FormatUnixTime(at));
  }
  return Failf("certificate chain: {} at {}", last_error, FormatUnixTime(at));
}

Result<int> CheckScts(X509* leaf, X509* issuer, const TrustedRoot& root) {
  auto* scts =
      static_cast<STACK_OF(SCT)*>(X509_get_ext_d2i(leaf, NID_ct_precert_scts, nullptr, nullptr));
  if (scts == nullptr) return 0;
  struct Free {
    STACK_OF(SCT) * s;
    ~Free() { SCT_LIST_free(s); }
  } free_scts{scts};

  // The precertificate's TBS: the leaf's, without the SCT list.
  X509* dup = X509_dup(leaf);
  X509_EXTENSION_free(X509_delete_ext(dup, X509_get_ext_by_NID(dup, NID_ct_precert_scts, -1)));
  unsigned char* tbs_buf = nullptr;
  int tbs_len = i2d_re_X509_tbs(dup, &tbs_buf);
  X509_free(dup);
  if (tbs_len <= 0) return Fail("signed certificate timestamp: cannot encode the certificate");
  std::string tbs(reinterpret_cast<char*>(tbs_buf), static_cast<size_t>(tbs_len));
  OPENSSL_free(tbs_buf);

  unsigned char* spki = nullptr;
  int spki_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(issuer), &spki);
  std::string issuer_key_hash =
      Sha256(std::string_view(reinterpret_cast<char*>(spki), static_cast<size_t>(spki_len)));
  OPENSSL_free(spki);

  int verified = 0;
  for (int i = 0; i < sk_SCT_num(scts); ++i) {
    SCT* sct = sk_SCT_value(scts, i);
    unsigned char* id = nullptr;
    size_t id_len = SCT_get0_log_id(sct, &id);
    std::string log_id(reinterpret_cast<char*>(id), id_len);
    const LogKey* log = root.FindCtlog(log_id);
    if (log == nullptr || SCT_get_version(sct) != SCT_VERSION_V1) continue;
    uint64_t ts = SCT_get_timestamp(sct);
    if (!log->valid.Contains(static_cast<int64_t>(ts / 1000))) {
      return Failf("signed certificate timestamp: log {} was not valid at {}", log->base_url,
                   FormatUnixTime(static_cast<int64_t>(ts / 1000)));
    }
    unsigned char* ext = nullptr;
    size_t ext_len = SCT_get0_extensions(sct, &ext);
    unsigned char* sig = nullptr;
    size_t sig_len = SCT_get0_signature(sct, &sig);

    std::string msg;
    msg.push_back(0);  // version v1
    msg.push_back(0);  // certificate_timestamp
    for (int b = 7; b >= 0; --b) msg.push_back(static_cast<char>((ts >> (8 * b)) & 0xff));
    msg.push_back(0);
    msg.push_back(1);  // precert_entry
    msg += issuer_key_hash;
    msg.push_back(static_cast<char>((tbs.size() >> 16) & 0xff));
    msg.push_back(static_cast<char>((tbs.size() >> 8) & 0xff));
    msg.push_back(static_cast<char>(tbs.size() & 0xff));
    msg += tbs;
    msg.push_back(static_cast<char>((ext_len >> 8) & 0xff));
    msg.push_back(static_cast<char>(ext_len & 0xff));
    msg.append(reinterpret_cast<char*>(ext), ext_len);
    if (!VerifySignature(log->key.get(), msg,
                         std::string_view(reinterpret_cast<char*>(sig), sig_len))) {
      return Failf("signed certificate timestamp: signature of log {} does not verify",
                   log->base_url);
    }
    ++verified;
  }
  return verified;
}

}  // namespace velmora::provenance
