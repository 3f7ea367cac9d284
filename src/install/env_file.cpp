/*
 * Builds the installation's .env file in memory and writes it through the executor. The options
 * pick a remote or a local database section, followed by the data directory, the images and one
 * form of TLS setup. A shared list of required defaults is merged in last to fill what the
 * sections left out. Nothing is written until the whole text has been built, so a value that
 * cannot be expressed as an env line leaves the disk untouched.
 */
#include <string_view>
#include <utility>

#include "base/error.h"
#include "host/env_file.h"
#include "host/executor.h"
#include "host/logger.h"
#include "install/image_interfaces.h"
#include "install/steps.h"
#include "net/context.h"

namespace velmora::install {

std::vector<host::EnvEntry> RequiredEnvDefaults() {
  return {
      {"JAVA_TOOL_OPTIONS", "-XX:MaxRAMPercentage=70 -XX:InitialRAMPercentage=25"},
      {"VELMORA_OOXML_LIMITS_JSON", ""},
  };
}

Result<std::string> BuildEnvFile(const CreateEnvFileOptions& o) {
  std::string s;
  // Renders one assignment and appends it only on success. No separator is added between calls, so
  // the rendered line has to bring its own newline. VELMORA_TRY hands a failure straight out of
  // BuildEnvFile.
  auto line = [&](std::string_view k, std::string_view v) -> Status {
    auto l = host::EnvFileLine(k, v);
    if (!l) return std::unexpected(l.error());
    s += *l;
    return Ok();
  };
  std::string dataDir = o.VelmoraDir + "/data";
  if (o.UseRemoteDB) {
    s += "# Remote database configuration\n";
    VELMORA_TRY(line("DB_URL", o.DBURL));
    VELMORA_TRY(line("DB_USER", o.DBUser));
    VELMORA_TRY(line("DB_PASSWORD", o.DBPassword));
    s += "\n# Data directory (not used for remote database, but kept for consistency)\n";
  } else {
    s += "# Docker Compose profiles\n";
    // Docker Compose reads this variable to choose which profiles to start. The remote branch
    // leaves it out.
    VELMORA_TRY(line("COMPOSE_PROFILES", "local-db"));
    s += "\n# Local database configuration\n";
    VELMORA_TRY(line("POSTGRES_USER", "velmora_user"));
    VELMORA_TRY(line("POSTGRES_PASSWORD", o.DBPassword));
    VELMORA_TRY(line("POSTGRES_DB", "velmora_db"));
    s += "\n# Server database connection (constructed from POSTGRES_* values)\n";
    // The database name, user and password here repeat the POSTGRES_* values above, so a change to
    // one side must be made on the other or the server cannot log in.
    VELMORA_TRY(line("DB_URL", "jdbc:postgresql://db:5432/velmora_db"));
    VELMORA_TRY(line("DB_USER", "velmora_user"));
    VELMORA_TRY(line("DB_PASSWORD", o.DBPassword));
    s += "\n# Data directory for local database\n";
  }
  VELMORA_TRY(line("DATA_DIR_BASE", dataDir));
  s += "\n# Velmora Docker image\n";
  VELMORA_TRY(line("VELMORA_IMAGE", o.VelmoraImage));
  s += "\n# TLS Configuration\n";
  if (!o.PgvectorImage.empty()) VELMORA_TRY(line("PGVECTOR_IMAGE", o.PgvectorImage));
  // The first match wins: disabling TLS overrides everything, and certificate files count only as
  // a pair. With a certificate but no key and hostnames given, the self-signed line is written.
  // With none of these, no TLS variable appears.
  if (o.TLSDisabled) {
    VELMORA_TRY(line("VELMORA_TLS_DISABLED", "true"));
  } else if (!o.TLSCertFile.empty() && !o.TLSKeyFile.empty()) {
    // These are paths inside the container, where Compose mounts secrets. The configured host
    // paths only decide whether this branch is taken.
    VELMORA_TRY(line("VELMORA_TLS_CERT_FILE", "/run/secrets/velmora_tls_cert"));
    VELMORA_TRY(line("VELMORA_TLS_KEY_FILE", "/run/secrets/velmora_tls_key"));
  } else if (!o.TLSSelfSignedHostnames.empty()) {
    VELMORA_TRY(line("VELMORA_TLS_SELF_SIGNED_HOSTNAMES", o.TLSSelfSignedHostnames));
  }
  s += "\n# OOXML processing limits (optional JSON; empty uses compiled Velmora defaults)\n";
  s += "VELMORA_OOXML_LIMITS_JSON=\n";
  // JAVA_TOOL_OPTIONS is not written by any section above, so it enters the file here.
  auto merged =
      host::MergeMissingEnvDefaults(s, RequiredEnvDefaults(), "Velmora required defaults");
  s = std::move(merged.content);
  if (!s.ends_with('\n')) s += '\n';
  return s;
}

Status step_CreateEnvFile::Run(Logger& log) {
  auto ex = host::ExecutorOrDefault(ex_, false, {}, net::Context());
  log.Info("Creating environment configuration file...");
  log.Info(o_.UseRemoteDB ? "Configuring for remote database..."
                          : "Configuring for local database...");
  std::string path = o_.VelmoraDir + "/.env";
  auto content = BuildEnvFile(o_);
  if (!content) {
    log.Error("Failed to write .env file: {}", content.error().message());
    return WrapErr("failed to write .env file", content.error());
  }
  // Mode 0600 keeps the file to its owner, because it holds the database password in plain text.
  if (auto st = ex->WriteFile(&log, path, *content, 0600); !st) {
    log.Error("Failed to write .env file: {}", st.error().message());
    return WrapErr("failed to write .env file", st.error());
  }
  log.Success("Environment configuration file created at {}", path);
  return Ok();
}

}  // namespace velmora::install
