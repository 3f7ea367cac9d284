/*
 * Decides whether a downloaded archive may be accepted on the strength of its provenance bundle.
 * Validate gets the trusted root, parses the bundle once and tries the verifier online, then
 * offline if the first attempt fails or times out. Each attempt runs on a detached thread that
 * shares its input and its reply with the caller, so the caller can leave at the deadline while
 * the verifier is still busy. A verified bundle must then also name the expected builder and, for
 * a release, the right tag. Cancellation ends the validation without a fallback.
 */
#include "upgrade/validate.h"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/duration.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread.h"

namespace velmora::upgrade {

namespace {

// Stands in when the environment supplies no verifier, so that validation fails instead of being
// skipped. ParseBundle is inherited, so a bundle that is not JSON is reported first.
class UnavailableVerifier : public ProvenanceVerifier {
 public:
  Result<VerifiedProvenance> Verify(VerifierMode, std::string_view, const ParsedBundle&,
                                    std::string_view, const ProvenanceIdentity&,
                                    std::chrono::steady_clock::time_point) const override {
    return Fail(std::string(kProvenanceUnavailable));
  }
};

// What one attempt reads; owned jointly by the caller and the attempt's task,
// so an abandoned attempt still reads valid data.
struct AttemptData {
  std::string archive;
  std::string bundle;
  std::shared_ptr<const ParsedBundle> parsed;
  std::string trusted_root;
  std::shared_ptr<const ProvenanceVerifier> verifier;
};

// Where an attempt's reply meets the caller's wait: the task's answer, or
// the command's cancellation, whichever comes first.
struct AttemptReply {
  std::mutex mu;
  std::condition_variable cv;
  // Empty until the task replies, which is how a timeout is told apart from an error reply. mu
  // guards this and canceled.
  std::optional<Result<VerifiedProvenance>> answer;
  bool canceled = false;
};

// kFailed also covers a task that could not be started. kTimedOut leaves the caller's error
// untouched, so there is no message to read from it.
enum class AttemptEnd { kVerified, kFailed, kTimedOut, kCanceled };

// The error of a validation the command's context ended.
Error canceledError() {
  return Error(base::Interrupted() ? base::kInterruptedText : "verification canceled",
               ErrorKind::kCanceled);
}

// Runs one verification on its own task and waits for its reply, the
// deadline or the end of the command's context, whichever comes first.
AttemptEnd runAttempt(const std::shared_ptr<const AttemptData>& data, VerifierMode mode,
                      const ProvenanceIdentity& identity, std::chrono::nanoseconds limit,
                      const net::Context& ctx, VerifiedProvenance* verified, Error* err) {
  // The earlier end wins: a limit of 60 seconds under a context that ends in 10 gives 10.
  auto deadline = net::SaturatingAdd(std::chrono::steady_clock::now(), limit);
  if (ctx.Deadline() && *ctx.Deadline() < deadline) deadline = *ctx.Deadline();
  auto reply = std::make_shared<AttemptReply>();
  // Everything is captured by value because the thread may outlive this call; a reference to
  // identity or to the caller's results could dangle after a timeout.
  auto started = base::StartThread([data, mode, identity, deadline, reply] {
    Result<VerifiedProvenance> got = VerifiedProvenance{};
    Status st = base::RunCatching([&]() -> Status {
      got = data->verifier->Verify(mode, data->archive, *data->parsed, data->trusted_root, identity,
                                   deadline);
      if (!got) return std::unexpected(got.error());
      return Ok();
    });
    std::lock_guard lock(reply->mu);
    reply->answer = st ? std::move(got) : Result<VerifiedProvenance>(std::unexpected(st.error()));
    reply->cv.notify_all();
  });
  if (!started) {
    *err = started.error();
    return AttemptEnd::kFailed;
  }
  // Not joined, since joining would wait for a verifier that has overrun its deadline. The shared
  // pointers keep data and reply alive until the thread ends.
  started->detach();
  // Registered after the task started: a context that has already ended
  // runs this at once, before the wait below.
  auto registration = ctx.OnCancel([reply] {
    std::lock_guard lock(reply->mu);
    reply->canceled = true;
    reply->cv.notify_all();
  });
  // Declared after registration and so released before it is destroyed, which lets a cancel
  // callback that is waiting for mu go on.
  std::unique_lock lock(reply->mu);
  reply->cv.wait_until(lock, deadline, [&] { return reply->answer || reply->canceled; });
  // Tested before the answer, so a canceled command does not report success even if the verifier
  // replied at the same moment.
  if (reply->canceled) {
    *err = canceledError();
    return AttemptEnd::kCanceled;
  }
  if (!reply->answer) return AttemptEnd::kTimedOut;
  if (*reply->answer) {
    *verified = std::move(**reply->answer);
    return AttemptEnd::kVerified;
  }
  *err = reply->answer->error();
  return AttemptEnd::kFailed;
}

}  // namespace

// Checks syntax only and returns an object without content. A verifier that needs the parsed
// bundle overrides this, as Verify gets whatever ParseBundle returned.
Result<std::shared_ptr<const ParsedBundle>> ProvenanceVerifier::ParseBundle(
    std::string_view bundleJSON) const {
  if (!nlohmann::json::accept(bundleJSON)) return Fail("failed to parse bundle: invalid JSON");
  return std::make_shared<const ParsedBundle>();
}

Result<VerifiedProvenance> VelmoraValidator::Validate(std::string_view, std::string archive,
                                                      std::string bundle, const ValidateEnv& env,
                                                      const ValidateRequest& request) const {
  std::ostream& err = env.err != nullptr ? *env.err : std::cerr;
  const net::Context& ctx = request.ctx;
  if (!env.fetch_trusted_root) return Fail("no trust root source configured");
  if (ctx.Done()) return Fail(canceledError());
  auto root = env.fetch_trusted_root(ctx);
  if (!root) return std::unexpected(root.error());
  // Tested again because the context may have ended during the fetch.
  if (ctx.Done()) return Fail(canceledError());

  auto data = std::make_shared<AttemptData>();
  data->archive = std::move(archive);
  data->bundle = std::move(bundle);
  data->trusted_root = std::move(*root);
  data->verifier = env.verifier ? env.verifier : std::make_shared<UnavailableVerifier>();

  auto parsed = data->verifier->ParseBundle(data->bundle);
  if (!parsed) return std::unexpected(parsed.error());
  // The last change to data. From here on it is shared with the attempt threads as const, so they
  // can read it without a lock, even two at once when the first has timed out.
  data->parsed = std::move(*parsed);

  ProvenanceIdentity identity{CertificateIdentityRegex, certificateIssuer, WorkflowRepository,
                              WorkflowName};
  // A zero or negative timeout falls back to 60 seconds.
  std::chrono::nanoseconds limit = VerifyTimeout.count() > 0
                                       ? VerifyTimeout
                                       : std::chrono::nanoseconds(std::chrono::seconds(60));
  std::string limitText = base::FormatDurationPlain(limit);

  // A verified attempt is then held to the builder and, for a release, to
  // the version the release check found.
  auto accept = [&](VerifiedProvenance verified) -> Result<VerifiedProvenance> {
    VELMORA_TRY(verifyBuilderID(data->bundle, builderIDPrefix));
    if (request.release) VELMORA_TRY(CheckReleaseRef(verified.source_ref, *request.release));
    return verified;
  };

  VerifiedProvenance verified;
  Error first;
  switch (runAttempt(data, VerifierMode::kOnline, identity, limit, ctx, &verified, &first)) {
    case AttemptEnd::kVerified:
      return accept(std::move(verified));
    case AttemptEnd::kCanceled:
      return Fail(first);
    case AttemptEnd::kFailed:
      err << fmt::format("Online verification failed: {}, falling back to offline verification\n",
                         first.message());
      break;
    case AttemptEnd::kTimedOut:
      err << fmt::format(
          "Online verification timed out after {}, falling back to offline verification\n",
          limitText);
      break;
  }
  // Shows the message before the second attempt, which may take as long as the first.
  err.flush();

  Error second;
  // Gets the full limit anew, so with 60 seconds the two attempts can take about 120 together,
  // unless the context ends sooner.
  switch (runAttempt(data, VerifierMode::kOffline, identity, limit, ctx, &verified, &second)) {
    case AttemptEnd::kVerified:
      return accept(std::move(verified));
    case AttemptEnd::kCanceled:
      return Fail(second);
    case AttemptEnd::kFailed:
      return WrapErr("offline verification failed", second);
    case AttemptEnd::kTimedOut:
      return Failf("offline verification timed out after {}", limitText);
  }
  return Fail("unreachable");
}

// Drops the ten characters of "refs/tags/" and compares parsed versions, not text. A branch such
// as refs/heads/main fails even when its commit is the one released.
Status CheckReleaseRef(const std::optional<std::string>& ref, const Version& release) {
  const std::string version = formatVersionForDisplay(release);
  if (!ref) return Failf("the provenance names no ref, expected a tag of release {}", version);
  constexpr std::string_view kTags = "refs/tags/";
  if (std::string_view(*ref).starts_with(kTags)) {
    auto tagged = ParseReleaseVersion(std::string_view(*ref).substr(kTags.size()));
    if (tagged && *tagged == release) return Ok();
  }
  return Failf("the provenance is of ref {}, expected a tag of release {}", base::Quote(*ref),
               version);
}

// Reads the Base64 payload of the DSSE envelope and follows predicate, runDetails, builder, id in
// the statement. It checks no signature, so it must run only after the same bundle has been
// verified, as accept does in Validate.
Status verifyBuilderID(std::string_view bundle, std::string_view builderIDPrefix) {
  std::string payload;
  auto parsedBundle = base::ParseJSON(bundle);
  if (!parsedBundle) {
    return WrapErr("failed to parse provenance bundle", Error(parsedBundle.error().message()));
  }
  try {
    auto& doc = *parsedBundle;
    const auto* env =
        doc.is_object() && doc.contains("dsseEnvelope") ? &doc["dsseEnvelope"] : nullptr;
    if (env != nullptr && env->is_object() && env->contains("payload") &&
        (*env)["payload"].is_string()) {
      payload = (*env)["payload"].get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return WrapErr("failed to parse provenance bundle", Error(e.what()));
  }
  // A missing envelope and a payload that is not a string also end here.
  if (payload.empty()) return Fail("provenance bundle has empty payload");

  auto statement = base::Base64Decode(payload);
  if (!statement) return WrapErr("failed to decode provenance payload", statement.error());

  std::string id;
  auto parsedStatement = base::ParseJSON(*statement);
  if (!parsedStatement) {
    return WrapErr("failed to parse provenance statement",
                   Error(parsedStatement.error().message()));
  }
  try {
    auto& doc = *parsedStatement;
    const nlohmann::json* node = &doc;
    // A missing step sets node to null, which leaves id empty and leads to the error below.
    for (const char* key : {"predicate", "runDetails", "builder", "id"}) {
      if (!node->is_object() || !node->contains(key)) {
        node = nullptr;
        break;
      }
      node = &(*node)[key];
    }
    if (node != nullptr && node->is_string()) id = node->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return WrapErr("failed to parse provenance statement", Error(e.what()));
  }
  if (id.empty()) return Fail("provenance statement has no builder ID");
  if (!std::string_view(id).starts_with(builderIDPrefix)) {
    return Failf("unexpected builder ID: {} (expected prefix: {})", id, builderIDPrefix);
  }
  return Ok();
}

}  // namespace velmora::upgrade
