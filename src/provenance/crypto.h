// Small OpenSSL helpers for the provenance verifier: owned handles, digests,
// keys, certificates and signature checks over byte strings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/types.h>
#include <openssl/x509.h>

#include "base/error.h"

namespace velmora::provenance {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Shared so that parsed documents copy cheaply; never modified once parsed.
using CertPtr = std::shared_ptr<X509>;
using KeyPtr = std::shared_ptr<EVP_PKEY>;

std::string Sha256(std::string_view data);
std::string HexEncode(std::string_view bytes);

// A certificate from its DER bytes, or from a PEM text.
Result<CertPtr> ParseCertificateDer(std::string_view der);
Result<CertPtr> ParseCertificatePem(std::string_view pem);
// A public key from its DER SubjectPublicKeyInfo.
Result<KeyPtr> ParsePublicKeyDer(std::string_view der);

// Verifies `sig` over `data` with `key`: ECDSA (DER signature) with the
// curve's hash (SHA-256 for P-256, SHA-384 for P-384, SHA-512 for P-521),
// RSA PKCS#1 v1.5 with SHA-256, or Ed25519 over the message itself.
Status VerifySignature(EVP_PKEY* key, std::string_view data, std::string_view sig);

// Unix seconds of an ASN.1 time.
int64_t Asn1TimeToUnix(const ASN1_TIME* t);
// "2006-01-02T15:04:05Z" form of Unix seconds, for messages.
std::string FormatUnixTime(int64_t t);

// The last OpenSSL error's text, or `fallback` when the queue is empty; the
// queue is cleared.
std::string OpenSslError(std::string_view fallback);

}  // namespace velmora::provenance
