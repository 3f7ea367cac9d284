// Addresses and identities the installer uses: the registry and image of the
// server, its release pipeline's signer, and the documentation links.
#pragma once

namespace velmora::install {

// The registry that serves the server image; the login step logs in here.
inline constexpr const char* kImageRegistry = "ghcr.io";
inline constexpr const char* kDefaultVelmoraImage = "ghcr.io/velmora-labs/velmora/server:latest";
inline constexpr const char* kDefaultPgvectorImage = "pgvector/pgvector:pg17";
inline constexpr const char* kMirrorVelmoraImage =
    "registry.example.internal/mirror/velmora/server:latest";
inline constexpr const char* kMirrorPgvectorImage =
    "registry.example.internal/mirror/pgvector/pgvector:pg17";

// Image provenance: who must have signed the server image's build provenance.
inline constexpr const char* kProvenanceTimeout = "60s";
inline constexpr const char* kCertIdentityRegexp =
    "^https://github\\.com/slsa-framework/slsa-github-generator/\\.github/workflows/"
    "generator_container_slsa3\\.yml@refs/tags/v[0-9]+\\.[0-9]+\\.[0-9]+$";
inline constexpr const char* kCertOIDCIssuer = "https://token.actions.githubusercontent.com";
inline constexpr const char* kWorkflowRepository = "velmora-labs/velmora";
inline constexpr const char* kWorkflowName = "release";
inline constexpr const char* kAttestationType = "https://slsa.dev/provenance/v0.2";

// The signature tool's releases: the latest release's files by name
// ("cosign-<os>-<arch>") and the checksum list published with them.
inline constexpr const char* kCosignReleaseURL =
    "https://github.com/sigstore/cosign/releases/latest/download";
inline constexpr const char* kCosignChecksumsFile = "cosign_checksums.txt";

inline constexpr const char* kDockerInstallScriptHost = "get.docker.com";
// Docker's convenience install script and its rootless variant.
inline constexpr const char* kDockerInstallScriptURL = "https://get.docker.com";
inline constexpr const char* kRootlessInstallScriptURL = "https://get.docker.com/rootless";
// Docker's package host: the Ubuntu apt repository and its signing key.
inline constexpr const char* kDockerAptRepositoryURL = "https://download.docker.com/linux/ubuntu";
inline constexpr const char* kDockerAptKeyURL = "https://download.docker.com/linux/ubuntu/gpg";
// Where the newest Docker Compose plugin builds (and their .sha256 files) are.
inline constexpr const char* kComposeDownloadBase =
    "https://github.com/docker/compose/releases/latest/download";
inline constexpr const char* kRootlessDocsURL =
    "https://docs.docker.com/engine/security/rootless/#prerequisites";
// The public registry mirror container-optimised hosts fall back to.
inline constexpr const char* kCOSRegistryMirror = "mirror.gcr.io";
inline constexpr const char* kDockerDesktopURL = "https://www.docker.com/products/docker-desktop/";
// The fourth line of the interactive installer's TLS note.
inline constexpr const char* kMkcertDocsURL =
    "https://docs.velmora.dev/self-hosting/tls-with-mkcert";
inline constexpr const char* kQuickstartDocsURL =
    "https://docs.velmora.dev/getting-started/quickstart#what-to-do-next";

}  // namespace velmora::install
