/*
 * Wraps OpenSSL so that callers work with byte strings, owning handles and Status or Result
 * values. The parsers turn DER or PEM into handles that free themselves, and VerifySignature picks
 * the hash from the key, so callers cannot choose a wrong one. OpenSSL queues its errors per
 * thread: the parsers report them through OpenSslError, which empties the queue, and
 * VerifySignature clears it too, so an old error does not show up in a later message.
 */
#include "provenance/crypto.h"

#include <ctime>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace velmora::provenance {
namespace {

// Returns raw digest bytes, not hex; len is set to the real size, 32 for SHA-256.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High four bits first, so byte 0x2f becomes "2f".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string OpenSslError(std::string_view fallback) {
  // Takes the oldest queued error; the clear on the next line drops the rest.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<CertPtr> ParseCertificateDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return Fail("malformed certificate: " + OpenSslError("not DER"));
  // Owned before the length check, so the failing return below frees it.
  CertPtr cert(x, X509Deleter{});
  // d2i_X509 moves p past the bytes it read; if p is not at the end, something follows the
  // certificate.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail("malformed certificate: trailing data");
  }
  return cert;
}

Result<CertPtr> ParseCertificatePem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Reads the first certificate in the text and does not look at what follows it.
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) return Fail("malformed PEM certificate: " + OpenSslError("no certificate"));
  return CertPtr(x, X509Deleter{});
}

Result<KeyPtr> ParsePublicKeyDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (k == nullptr) return Fail("malformed public key: " + OpenSslError("not DER"));
  return KeyPtr(k, PkeyDeleter{});
}

Status VerifySignature(EVP_PKEY* key, std::string_view data, std::string_view sig) {
  if (key == nullptr) return Fail("no public key");
  // Stays null for Ed25519, which hashes the message itself and must be given no digest.
  const EVP_MD* md = nullptr;
  int type = EVP_PKEY_get_base_id(key);
  if (type == EVP_PKEY_EC) {
    int bits = EVP_PKEY_get_bits(key);
    // Tested from the largest down: 521 bits gives SHA-512, 384 gives SHA-384 and 256 gives
    // SHA-256.
    md = bits > 384 ? EVP_sha512() : bits > 256 ? EVP_sha384() : EVP_sha256();
  } else if (type == EVP_PKEY_RSA) {
    md = EVP_sha256();
  } else if (type != EVP_PKEY_ED25519) {
    return Fail("unsupported public key type");
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  int ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key);
  if (ok == 1) {
    // The one-shot call is needed because Ed25519 does not support verification in pieces.
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (ok != 1) return Fail("signature does not verify");
  return Ok();
}

int64_t Asn1TimeToUnix(const ASN1_TIME* t) {
  std::tm tm{};
  // A null or unreadable time gives 0, which callers cannot tell from the start of 1970.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone.
  return static_cast<int64_t>(timegm(&tm));
}

std::string FormatUnixTime(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace velmora::provenance
