/*
 * Holds the Compose texts for the installation: a complete base file and two partial files that
 * Compose merges over it. Two kinds of placeholder are mixed. Those in double braces have to be
 * filled in before the text is valid Compose input, while the "${...}" expressions stay in the
 * file and are resolved by Compose from .env or the process environment. The overlays contain only
 * the second kind or none at all.
 */
#include "install/compose_templates.h"

namespace velmora::install {

// The scratch-storage step recognizes a generated file by this layout. It compares the lines
// "services:", "  server:", "    volumes:" and "volumes:" in full, requires the "velmora-"
// container name and an image, and accepts JAVA_TOOL_OPTIONS only in the form used here. Changing
// the indentation or adding a trailing comment to one of those lines makes it refuse to edit the
// file. The "{{-" markers also remove the line break before them, so without TLS certificates the
// conditional parts leave no stray lines behind.
const std::string_view dockerComposeTemplate = R"(services:
  db:
    profiles: ["local-db"]
    image: ${PGVECTOR_IMAGE:-pgvector/pgvector:pg17}
    container_name: velmora-{{ .ProfileName }}-db
    environment:
      POSTGRES_USER: ${POSTGRES_USER:-velmora_user}
      POSTGRES_PASSWORD: ${POSTGRES_PASSWORD}
      POSTGRES_DB: ${POSTGRES_DB:-velmora_db}
    volumes:
      - ${DATA_DIR_BASE}/pgdata:/var/lib/postgresql/data
    restart: unless-stopped
    healthcheck:
      # Wait until PostgreSQL is ready and accepts connections
      test: ["CMD-SHELL", "pg_isready -U ${POSTGRES_USER:-velmora_user} -d ${POSTGRES_DB:-velmora_db}"]
      interval: 15s
      timeout: 10s
      retries: 15
      start_period: 45s

  server:
    image: ${VELMORA_IMAGE:-ghcr.io/velmora-labs/velmora/server:latest}
    container_name: velmora-{{ .ProfileName }}-server
    stop_grace_period: 30s
    volumes:
      # Docker-managed disk storage scoped to this compose project, not the host's /tmp
      - velmora-scratch:/tmp
    ports:
      - "{{ .RESTPort }}:8080" # REST API
      - "{{ .GRPCPort }}:9090" # gRPC
    environment:
      DB_URL: ${DB_URL}
      DB_USER: ${DB_USER}
      DB_PASSWORD: ${DB_PASSWORD}
      DB_STARTUP_MAX_ATTEMPTS: ${DB_STARTUP_MAX_ATTEMPTS:-}
      DB_STARTUP_RETRY_TIMEOUT_SECONDS: ${DB_STARTUP_RETRY_TIMEOUT_SECONDS:-}
      JAVA_TOOL_OPTIONS: ${JAVA_TOOL_OPTIONS:-}
      # Standard OpenTelemetry settings are opt-in. An entry unset in .env is absent from the
      # server process environment; `docker inspect` still lists its bare name, without a value.
      OTEL_SDK_DISABLED:
      OTEL_SERVICE_NAME:
      OTEL_RESOURCE_ATTRIBUTES:
      OTEL_PROPAGATORS:
      OTEL_TRACES_EXPORTER:
      OTEL_METRICS_EXPORTER:
      OTEL_LOGS_EXPORTER:
      OTEL_TRACES_SAMPLER:
      OTEL_TRACES_SAMPLER_ARG:
      OTEL_ATTRIBUTE_COUNT_LIMIT:
      OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT:
      OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT:
      OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT:
      OTEL_SPAN_EVENT_COUNT_LIMIT:
      OTEL_SPAN_LINK_COUNT_LIMIT:
      OTEL_BSP_SCHEDULE_DELAY:
      OTEL_BSP_MAX_QUEUE_SIZE:
      OTEL_BSP_MAX_EXPORT_BATCH_SIZE:
      OTEL_BSP_EXPORT_TIMEOUT:
      VELMORA_OTEL_EXPORT_PROFILE:
      VELMORA_OTEL_REMOTE_PARENT:
      OTEL_EXPORTER_OTLP_ENDPOINT:
      OTEL_EXPORTER_OTLP_PROTOCOL:
      OTEL_EXPORTER_OTLP_HEADERS:
      OTEL_EXPORTER_OTLP_TIMEOUT:
      OTEL_EXPORTER_OTLP_COMPRESSION:
      OTEL_EXPORTER_OTLP_CERTIFICATE:
      OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE:
      OTEL_EXPORTER_OTLP_CLIENT_KEY:
      OTEL_EXPORTER_OTLP_TRACES_ENDPOINT:
      OTEL_EXPORTER_OTLP_TRACES_PROTOCOL:
      OTEL_EXPORTER_OTLP_TRACES_HEADERS:
      OTEL_EXPORTER_OTLP_TRACES_TIMEOUT:
      OTEL_EXPORTER_OTLP_TRACES_COMPRESSION:
      OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE:
      OTEL_EXPORTER_OTLP_TRACES_CLIENT_CERTIFICATE:
      OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY:
      VELMORA_OOXML_LIMITS_JSON: ${VELMORA_OOXML_LIMITS_JSON:-}
      VELMORA_TLS_DISABLED: ${VELMORA_TLS_DISABLED:-}
      VELMORA_TLS_CERT_FILE: ${VELMORA_TLS_CERT_FILE:-}
      VELMORA_TLS_KEY_FILE: ${VELMORA_TLS_KEY_FILE:-}
      VELMORA_TLS_SELF_SIGNED_DEV: ${VELMORA_TLS_SELF_SIGNED_DEV:-}
      VELMORA_TLS_SELF_SIGNED_HOSTNAMES: ${VELMORA_TLS_SELF_SIGNED_HOSTNAMES:-}
      # ACME (Let's Encrypt-style) certificate issuance — optional, empty unless set.
      VELMORA_TLS_ACME_ENABLED: ${VELMORA_TLS_ACME_ENABLED:-}
      VELMORA_TLS_ACME_DIRECTORY_URL: ${VELMORA_TLS_ACME_DIRECTORY_URL:-}
      VELMORA_TLS_ACME_EMAIL: ${VELMORA_TLS_ACME_EMAIL:-}
      VELMORA_TLS_ACME_DOMAINS: ${VELMORA_TLS_ACME_DOMAINS:-}
      VELMORA_TLS_ACME_AGREE_TOS: ${VELMORA_TLS_ACME_AGREE_TOS:-}
      VELMORA_TLS_ACME_HTTP01_BIND: ${VELMORA_TLS_ACME_HTTP01_BIND:-}
      VELMORA_TLS_ACME_HTTP01_PORT: ${VELMORA_TLS_ACME_HTTP01_PORT:-}
      VELMORA_TLS_ACME_STORAGE_DIR: ${VELMORA_TLS_ACME_STORAGE_DIR:-}
    restart: unless-stopped
    healthcheck:
      # The server image has no shell and no curl, so this runs a small static probe
      # built into the image at /app/healthcheck. It reads VELMORA_TLS_DISABLED to
      # choose http or https, like the host-side readiness check.
      test: ["CMD", "/app/healthcheck"]
      interval: 30s
      timeout: 10s
      retries: 3
      start_period: 60s
{{- if .MountTLSCerts }}
    secrets:
      - velmora_tls_cert
      - velmora_tls_key
{{- end }}

volumes:
  velmora-scratch:
    driver: local
{{- if .MountTLSCerts }}
secrets:
  velmora_tls_cert:
    file: {{ .HostCertPath }}
  velmora_tls_key:
    file: {{ .HostKeyPath }}
{{- end }}
)";

// The dependency on db is kept out of the base file because with a remote database the db profile
// is off and there is no such service to wait for. The service_healthy condition relies on the
// pg_isready health check in the base file. Compose merges the environment by key, so the base
// entries remain. Adding volumes, command or a JVM key to the server here would make
// scratchOverlayConflict report a conflict.
const std::string_view dockerComposeLocalDBTemplate = R"(services:
  server:
    depends_on:
      db:
        condition: service_healthy
    environment:
      # DB_URL, DB_USER and DB_PASSWORD now come from the .env file
      POSTGRES_HOST: db
      POSTGRES_PORT: "5432"
      POSTGRES_USER: ${POSTGRES_USER:-velmora_user}
      POSTGRES_PASSWORD: ${POSTGRES_PASSWORD}
      POSTGRES_DB: ${POSTGRES_DB:-velmora_db})";

// Merged over the base file, this sets a single key on the server and leaves db on its default
// platform. ComposeOverlayFiles places the macOS file last, after the local database overlay.
const std::string_view dockerComposeMacOSARM64Template = R"(services:
  server:
    platform: linux/amd64 # Force x86 emulation on Apple Silicon)";

}  // namespace velmora::install
