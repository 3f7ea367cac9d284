// Release provenance: an archive is accepted only when its bundle verifies
// against the trusted root, the signing certificate names the expected
// release workflow, the signed statement covers the archive's bytes, and the
// provenance names the release workflow as its builder.
//
// The bundle check itself sits behind ProvenanceVerifier, so that the
// verifier can be built and tested on its own; the caller hands one in, and
// without one every verification fails closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/context.h"
#include "upgrade/semver.h"

namespace velmora::upgrade {

// Who must have signed the bundle: the signing certificate's subject
// alternative name must match the regular expression, its OIDC issuer must
// equal the issuer, and its workflow-repository and workflow-name extensions
// must equal the two texts (an empty text is not checked).
struct ProvenanceIdentity {
  std::string certificate_identity_regex;
  std::string certificate_issuer;
  std::string workflow_repository;
  std::string workflow_name;
};

// The two verifiers Validate tries in turn, by the evidence they require:
//   kOnline:  at least 1 signed certificate timestamp, 1 transparency-log
//             entry and 1 observer timestamp;
//   kOffline: at least 1 signed certificate timestamp and 1 integrated
//             timestamp (a log entry whose signed inclusion promise verifies
//             against a log of the trusted root; an inclusion proof alone
//             shows the entry is in the log, not when it got there).
enum class VerifierMode { kOnline, kOffline };

// A bundle as a verifier parsed it; what it holds is that verifier's own.
// It is parsed once, before any attempt, and the attempts only read it.
class ParsedBundle {
 public:
  virtual ~ParsedBundle() = default;
};

// What a verified bundle tells of the run that made the archive.
struct VerifiedProvenance {
  // The git ref that run was started for, as the signing certificate names
  // it ("refs/tags/v1.4.0", "refs/heads/main"); none when it names none.
  std::optional<std::string> source_ref;
};

// The Sigstore bundle check. ParseBundle reads the bundle's JSON text; its
// error ends validation before any attempt, as it stands. Verify succeeds
// only when the bundle's signature chains to the trusted root (a
// trusted_root.json document), the mode's thresholds hold, the certificate
// matches `identity`, and the SHA-256 of `artifact` is a subject of the
// signed statement; it returns what the verified certificate says of the
// run. Its error text is shown to the user as the cause of the failure.
//
// Verify is called on a task of its own, possibly twice at once; an attempt
// past its deadline, or whose caller was cancelled, is abandoned, not
// stopped, so the views and the parsed bundle stay valid until Verify
// returns even when the caller has given up. It may return early with an
// error once `deadline` has passed.
class ProvenanceVerifier {
 public:
  virtual ~ProvenanceVerifier() = default;
  // The default only checks that the text is JSON, for verifiers that read
  // nothing of the bundle.
  virtual Result<std::shared_ptr<const ParsedBundle>> ParseBundle(
      std::string_view bundleJSON) const;
  virtual Result<VerifiedProvenance> Verify(
      VerifierMode mode, std::string_view artifact, const ParsedBundle& bundle,
      std::string_view trustedRootJSON, const ProvenanceIdentity& identity,
      std::chrono::steady_clock::time_point deadline) const = 0;
};

inline constexpr std::string_view kProvenanceUnavailable =
    "provenance verification is not available in this build";

// Where Validate gets the trusted root and the verifier, and where it writes
// its notices. Production uses the TUF client, the verifier the command
// chose and standard error. Without a verifier every bundle is refused with
// "provenance verification is not available in this build". The trusted
// root is fetched under the context Validate is given.
struct ValidateEnv {
  std::function<Result<std::string>(const net::Context& ctx)> fetch_trusted_root;
  std::shared_ptr<const ProvenanceVerifier> verifier;
  std::ostream* err = nullptr;
};

// What one validation holds the archive to, and what ends it early.
struct ValidateRequest {
  // The version the release check found for a downloaded archive: the
  // signing certificate's ref must be the tag of that very version
  // (CheckReleaseRef), or the archive is refused. None for a local archive,
  // whose ref is only reported.
  std::optional<Version> release;
  // The command's context: its cancellation ends the trusted-root fetch and
  // the wait for an attempt at once, with an error of the cancellation kind
  // ("interrupted" for a signal).
  net::Context ctx;
};

// The release validator and its settings.
struct VelmoraValidator {
  std::string CertificateIdentityRegex;
  std::string WorkflowRepository;
  std::string WorkflowName;
  std::chrono::nanoseconds VerifyTimeout{0};  // per attempt; 0 means 60 seconds
  // Built in to the release validator (set from the build's settings).
  std::string certificateIssuer;
  std::string builderIDPrefix;

  // Checks a release archive against its bundle: the trusted root, the
  // bundle parsed once (its error returned as it stands), then the online
  // attempt (a failure or a timeout prints a notice on env.err and
  // falls back), then the offline attempt, then verifyBuilderID, then, for a
  // release, CheckReleaseRef. The archive name is not used by the checks.
  Result<VerifiedProvenance> Validate(std::string_view archiveName, std::string archive,
                                      std::string bundle, const ValidateEnv& env,
                                      const ValidateRequest& request) const;
};

// A release of version `release` comes from a run for refs/tags/<tag>, the
// tag read as the release check reads its text (ParseReleaseVersion) and
// equal to `release`; a branch, another tag or no ref at all is refused,
// naming the ref found and the version expected.
Status CheckReleaseRef(const std::optional<std::string>& ref, const Version& release);

// The provenance's builder ID (predicate.runDetails.builder.id of the DSSE
// payload) must begin with builderIDPrefix.
Status verifyBuilderID(std::string_view bundle, std::string_view builderIDPrefix);

}  // namespace velmora::upgrade
