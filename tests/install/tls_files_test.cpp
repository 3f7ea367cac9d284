// The certificate and key an install copies must be PEM of their kind.
#include <gtest/gtest.h>

#include <string>

#include "install/input_checks.h"

namespace velmora::install {
namespace {

const std::string kTestdata = std::string(VELMORA_SOURCE_DIR) + "/tests/install/testdata/tls/";

TEST(TLSFiles, OnlyAPEMCertificateAndAPEMKeyAreTaken) {
  auto cert = ReadTLSCertificateFile(kTestdata + "cert.pem");
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_TRUE(cert->starts_with("-----BEGIN CERTIFICATE-----\n"));
  auto key = ReadTLSKeyFile(kTestdata + "key.pem");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(key->starts_with("-----BEGIN PRIVATE KEY-----\n"));

  auto swappedCert = ReadTLSCertificateFile(kTestdata + "key.pem");
  ASSERT_FALSE(swappedCert);
  EXPECT_EQ(swappedCert.error().message(),
            "--tls-cert " + kTestdata + "key.pem: the file holds no PEM certificate");
  auto swappedKey = ReadTLSKeyFile(kTestdata + "cert.pem");
  ASSERT_FALSE(swappedKey);
  EXPECT_EQ(swappedKey.error().message(),
            "--tls-key " + kTestdata + "cert.pem: the file holds no PEM private key");
  auto missing = ReadTLSKeyFile(kTestdata + "missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read key file: open " + kTestdata +
                                           "missing.pem: no such file or directory");
}

}  // namespace
}  // namespace velmora::install
