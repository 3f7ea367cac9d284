// RFC 3161 timestamps against the trusted root's timestamp authorities.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/safestack.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "base/error.h"
#include "provenance/checks.h"
#include "provenance/crypto.h"
#include "provenance/trusted_root.h"

namespace velmora::provenance {

// Returns the time stated in the token once one timestamp authority of the root verifies it over
// the signature bytes. The time is read first, because it selects the authorities to try and the
// moment at which their certificates are judged.
Result<int64_t> CheckRfc3161Timestamp(std::string_view token, std::string_view signature,
                                      const TrustedRoot& root) {
  // Either a whole time-stamp response (status and token) or the token alone.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(token.data());
  PKCS7* p7 = nullptr;
  if (TS_RESP* resp = d2i_TS_RESP(nullptr, &p, static_cast<long>(token.size()))) {
    // Status 0 is granted and 1 is granted with modifications; other statuses leave p7 null and
    // end as a malformed token. The token is copied because TS_RESP_free releases the response's
    // own.
    if (ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp))) <= 1 &&
        TS_RESP_get_token(resp) != nullptr) {
      p7 = PKCS7_dup(TS_RESP_get_token(resp));
    }
    TS_RESP_free(resp);
  } else {
    ERR_clear_error();
    // Parses again from the first byte, now as a bare token.
    p = reinterpret_cast<const unsigned char*>(token.data());
    p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(token.size()));
  }
  if (p7 == nullptr) {
    ERR_clear_error();
    return Fail("RFC 3161 timestamp: malformed token");
  }
  struct FreeP7 {
    PKCS7* p;
    ~FreeP7() { PKCS7_free(p); }
  } free_p7{p7};
  TS_TST_INFO* info = PKCS7_to_TS_TST_INFO(p7);
  if (info == nullptr) {
    ERR_clear_error();
    return Fail("RFC 3161 timestamp: token holds no timestamp");
  }
  int64_t at = Asn1TimeToUnix(TS_TST_INFO_get_time(info));
  TS_TST_INFO_free(info);

  std::string last_error;
  for (const auto& tsa : root.timestamp_authorities) {
    // An authority that was not valid at the stated time is skipped, as is one without
    // certificates, since chain.back() needs one.
    if (!tsa.valid.Contains(at) || tsa.chain.empty()) continue;
    TS_VERIFY_CTX* ctx = TS_VERIFY_CTX_new();
    // TS_VFY_DATA makes OpenSSL hash the signature and compare the result with the token's
    // imprint, so a timestamp for other data fails.
    TS_VERIFY_CTX_set_flags(ctx, TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    TS_VERIFY_CTX_set_data(ctx,
                           BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
    X509_STORE* store = X509_STORE_new();
    // Only the last certificate of the chain is a trust anchor; the full chain is passed
    // separately to help build the path.
    X509_STORE_add_cert(store, tsa.chain.back().get());
    // Certificates are judged at the timestamp's time, not now, so an expired chain can still
    // verify old tokens.
    X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store), static_cast<time_t>(at));
    TS_VERIFY_CTX_set_store(ctx, store);
    STACK_OF(X509)* certs = sk_X509_new_null();
    for (const auto& c : tsa.chain) {
      // The context frees the stack and its certificates, so each one needs a reference of its own
      // beside that of the trusted root.
      X509_up_ref(c.get());
      sk_X509_push(certs, c.get());
    }
    TS_VERIFY_CTX_set_certs(ctx, certs);
    int ok = TS_RESP_verify_token(ctx, p7);
    if (ok != 1) last_error = OpenSslError("does not verify");
    TS_VERIFY_CTX_free(ctx);
    if (ok == 1) return at;
  }
  // Empty means that no authority was tried, since each failed attempt stores at least the
  // fallback text.
  if (last_error.empty()) {
    return Failf("RFC 3161 timestamp: no timestamp authority of the trusted root is valid at {}",
                 FormatUnixTime(at));
  }
  return Failf("RFC 3161 timestamp: {}", last_error);
}

}  // namespace velmora::provenance
