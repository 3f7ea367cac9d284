/*
 * Generates the compose files of an installation and, for custom TLS, copies the certificate and
 * key beside them. The order in Run matters: the TLS part replaces CertPath and KeyPath with the
 * paths of the copies, and the template data is filled from those fields afterwards. The base file
 * is rendered from that data, while the local database and macOS overlays are written as fixed
 * text. Failures are logged and returned, except for group changes, which only warn; Run does not
 * remove what it wrote before a failure.
 */
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/os_error.h"
#include "host/executor.h"
#include "host/logger.h"
#include "install/compose_templates.h"
#include "install/image_interfaces.h"
#include "install/input_checks.h"
#include "install/step.h"
#include "install/steps.h"
#include "install/template.h"
#include "net/context.h"
#include "state/files.h"
#include "state/paths.h"

namespace velmora::install {

TLSMODE determineTLSMode(bool tlsDisabled, const std::string& cert, const std::string& key) {
  // Disabling TLS wins even when both paths are given. A certificate without a key, or a key
  // without a certificate, falls through to SELF_SIGNED rather than being reported.
  if (tlsDisabled) return TLSMODE::PLAIN_TEXT;
  if (!cert.empty() && !key.empty()) return TLSMODE::CUSTOM;
  return TLSMODE::SELF_SIGNED;
}

std::string determineTLSModeString(bool tlsDisabled, const std::string& cert,
                                   const std::string& key) {
  switch (determineTLSMode(tlsDisabled, cert, key)) {
    case TLSMODE::PLAIN_TEXT:
      return "disabled";
    case TLSMODE::CUSTOM:
      return "custom";
    default:
      return "self-signed";
  }
}

TemplateData ComposeTemplateData::ToTemplateData() const {
  // The strings are the names RenderTemplate receives, so they have to agree with the names used
  // in the template text.
  return {
      {"MountTLSCerts", TemplateValue::Bool(MountTLSCerts)},
      {"TLSDisabled", TemplateValue::Bool(TLSDisabled)},
      {"HostCertPath", TemplateValue::Text(HostCertPath)},
      {"HostKeyPath", TemplateValue::Text(HostKeyPath)},
      {"ProfileName", TemplateValue::Text(ProfileName)},
      {"RESTPort", TemplateValue::Int(RESTPort)},
      {"GRPCPort", TemplateValue::Int(GRPCPort)},
  };
}

Result<std::string> RenderComposeFile(const ComposeTemplateData& data) {
  return RenderTemplate("docker-compose", dockerComposeTemplate, data.ToTemplateData());
}

Status step_GetComposeFiles::Run(Logger& log) {
  auto ex = host::ExecutorOrDefault(ex_, false, {}, net::Context());
  log.Info("Generating Docker Compose configuration...");
  if (TLSsetting == TLSMODE::CUSTOM) {
    // TLSsetting is a field of its own, so CUSTOM does not prove here that both paths were filled
    // in.
    if (CertPath.empty() || KeyPath.empty()) {
      log.Error("Custom TLS mode requires both certificate and key file paths");
      return Fail("custom TLS mode requires both certificate and key file paths");
    }
    log.Debug("Validating certificate file: {}", CertPath);
    // Both source files are checked before the certs directory is made, so a mistyped path fails
    // without leaving an empty directory behind.
    if (auto st = state::FileIsReadable(CertPath); !st) {
      log.Error("Certificate file validation failed: {}", st.error().message());
      return WrapErr("certificate file validation failed", st.error());
    }
    log.Debug("Validating key file: {}", KeyPath);
    if (auto st = state::FileIsReadable(KeyPath); !st) {
      log.Error("Key file validation failed: {}", st.error().message());
      return WrapErr("key file validation failed", st.error());
    }
    // The directory keeps other host users away from the key: owner and the
    // container's group only.
    std::string certs = VelmoraDir + "/certs";
    if (auto st = ex->MkdirAll(&log, certs, 0750); !st) {
      log.Error("Failed to create certs directory: {}", st.error().message());
      return WrapErr("failed to create certs directory", st.error());
    }
    // MkdirAll has just made the directory, hence create = false. The open handle is kept for the
    // two group changes below, and fchown then acts on the directory opened here even if the path
    // were to name another one by then.
    auto certsDir = state::OpenStateDir(certs, {.create = false, .mode = 0750, .own = true});
    if (!certsDir) {
      log.Error("Failed to create certs directory: {}", certsDir.error().message());
      return WrapErr("failed to create certs directory", certsDir.error());
    }
    std::string certCopy = certs + "/cert.pem", keyCopy = certs + "/key.pem";
    log.Debug("Copying certificate file to: {}", certCopy);
    // Read with the rights of the person the install is for, and copied
    // only when it is what its flag says.
    auto cert = ReadTLSCertificateFile(CertPath);
    if (!cert) {
      log.Error("Failed to read certificate file: {}", cert.error().message());
      return std::unexpected(cert.error());
    }
    if (auto st = ex->WriteFile(&log, certCopy, *cert, 0644); !st) {
      log.Error("Failed to write certificate copy: {}", st.error().message());
      return WrapErr("failed to write certificate copy", st.error());
    }
    log.Debug("Copying key file to: {}", keyCopy);
    auto key = ReadTLSKeyFile(KeyPath);
    if (!key) {
      log.Error("Failed to read key file: {}", key.error().message());
      return std::unexpected(key.error());
    }
    // The certificate is public and gets 0644, but the key gets 0640: its group can read it and
    // other users cannot. The container's access therefore depends on the group change further
    // down.
    if (auto st = ex->WriteFile(&log, keyCopy, *key, 0640); !st) {
      log.Error("Failed to write key copy: {}", st.error().message());
      return WrapErr("failed to write key copy", st.error());
    }
    // From here on the fields name the copies. This has to come before ComposeTemplateData is
    // filled, or the compose file would refer to the user's original files.
    CertPath = certCopy;
    KeyPath = keyCopy;
    // A failed group change is only a warning, so the compose files are still generated, though
    // the container may then be unable to read the key.
    if (auto st = state::ChgrpStateFile(*certsDir, "key.pem", kTLSKeyGroup); !st) {
      log.Warning("Failed to change group ownership of key file: {}", st.error().message());
    }
    // A uid of -1 tells fchown to leave the owner alone and change only the group. errno is read
    // while the arguments are built, before the logger runs and could overwrite it.
    if (::fchown(certsDir->fd(), static_cast<uid_t>(-1), static_cast<gid_t>(kTLSKeyGroup)) != 0) {
      log.Warning("Failed to change group ownership of certs directory: {}",
                  base::OsErrorText("chown", certs, errno));
    }
    log.Success("TLS certificate files copied and validated");
  }
  ComposeTemplateData data{
      .MountTLSCerts = TLSsetting == TLSMODE::CUSTOM,
      .TLSDisabled = TLSsetting == TLSMODE::PLAIN_TEXT,
      .HostCertPath = CertPath,
      .HostKeyPath = KeyPath,
      .ProfileName = ProfileName,
      .RESTPort = *RESTPort,
      .GRPCPort = *GRPCPort,
  };
  // Rendering finishes before the first compose file is written, so a template error leaves
  // existing compose files as they were.
  auto rendered = RenderComposeFile(data);
  if (!rendered) {
    log.Error("Failed to generate docker-compose.yml: {}", rendered.error().message());
    return WrapErr("failed to generate docker-compose.yml", rendered.error());
  }
  // Shared by the three writes below so that each failure is logged and returned with the name of
  // its file.
  auto write = [&](const char* name, std::string_view content) -> Status {
    if (auto st = ex->WriteFile(&log, VelmoraDir + "/" + name, content, 0644); !st) {
      log.Error("Failed to write {}: {}", name, st.error().message());
      return WrapErr(std::string("failed to write ") + name, st.error());
    }
    return Ok();
  };
  VELMORA_TRY(write(kComposeBaseFile, *rendered));
  VELMORA_TRY(write(kComposeLocalDBFile, dockerComposeLocalDBTemplate));
  // On other platforms this overlay is not written, and one already in the directory is left
  // alone.
  if (Platform == "darwin-arm64") {
    VELMORA_TRY(write(kComposeMacOSARM64File, dockerComposeMacOSARM64Template));
  }
  log.Success("Successfully generated Docker Compose configuration");
  return Ok();
}

}  // namespace velmora::install
