/*
 * Refuses user input that later steps could not use. Values for the .env file and image references
 * are judged as text, while TLS files are read and parsed by OpenSSL. The text checks build on
 * each other: CheckImageReference ends in CheckEnvFileValue, which turns the reason from
 * EnvFileRefusal into an error.
 */
#include "install/input_checks.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>

#include <fmt/format.h>

#include "base/text.h"
#include "host/env_file.h"
#include "state/user_file.h"

namespace velmora::install {

namespace {

// Covers 0x00 to 0x1F, then DEL (0x7F) and the C1 range up to 0x9F; 0x85 is a control here, 0xA0
// is not.
bool isControlRune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

}  // namespace

std::string EnvFileRefusal(std::string_view value) {
  auto fault = host::EnvValueFault(value);
  if (!fault) return "";
  return fmt::format("holds {}, which the .env file cannot carry", *fault);
}

Status CheckEnvFileValue(std::string_view source, std::string_view value) {
  std::string refusal = EnvFileRefusal(value);
  if (refusal.empty()) return Ok();
  return Failf("invalid {}: the value {}", source, refusal);
}

Status CheckImageReference(std::string_view flag, std::string_view image) {
  // Walks the text rune by rune: in "a\nb" the "a" passes with width 1, then 0x0A is refused. An
  // empty reference skips the loop and meets only the .env check.
  for (std::string_view rest = image; !rest.empty();) {
    int width = 1;
    char32_t r = base::DecodeRune(rest, width);
    // A byte that is not UTF-8 decodes as U+FFFD of width 1: neither space nor control.
    if (base::IsSpaceRune(r) || isControlRune(r)) {
      return Failf(
          "invalid {} {}: an image reference cannot hold white space or control characters", flag,
          base::Quote(image));
    }
    rest.remove_prefix(static_cast<size_t>(width));
  }
  return CheckEnvFileValue(flag, image);
}

}  // namespace velmora::install

namespace velmora::install {

namespace {

// Never asks for a passphrase: an encrypted key does not parse.
int noPassphrase(char*, int, int, void*) { return -1; }

// Whether data holds a PEM block of the kind asked for that OpenSSL parses.
bool parsesAsPEM(const std::string& data, bool key) {
  // The BIO reads straight from data without copying it, so data must outlive the BIO.
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (bio == nullptr) return false;
  bool ok = false;
  if (key) {
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr);
    ok = k != nullptr;
    EVP_PKEY_free(k);
  } else {
    X509* c = PEM_read_bio_X509(bio, nullptr, noPassphrase, nullptr);
    ok = c != nullptr;
    X509_free(c);
  }
  BIO_free(bio);
  // A failed parse leaves entries in this thread's OpenSSL error queue, where a later call could
  // take them for its own.
  ERR_clear_error();
  return ok;
}

Result<std::string> readTLSFile(const std::string& path, bool key) {
  auto data = state::ReadUserFile(path);
  if (!data) {
    return WrapErr(key ? "failed to read key file" : "failed to read certificate file",
                   data.error());
  }
  // The size is tested first because parsesAsPEM casts it to int: one byte past INT32_MAX would
  // turn negative, and OpenSSL would then look for a terminating zero instead of using the length.
  if (data->size() > static_cast<size_t>(INT32_MAX) || !parsesAsPEM(*data, key)) {
    if (key) return Failf("--tls-key {}: the file holds no PEM private key", path);
    return Failf("--tls-cert {}: the file holds no PEM certificate", path);
  }
  return data;
}

}  // namespace

Result<std::string> ReadTLSCertificateFile(const std::string& path) {
  return readTLSFile(path, false);
}

Result<std::string> ReadTLSKeyFile(const std::string& path) { return readTLSFile(path, true); }

}  // namespace velmora::install
