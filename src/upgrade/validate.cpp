#include "upgrade/validate.h"

#include <future>
#include <iostream>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/thread.h"

namespace velmora::upgrade {

namespace {

class UnavailableVerifier : public ProvenanceVerifier {
 public:
  Status Verify(VerifierMode, std::string_view, const ParsedBundle&, std::string_view,
                const ProvenanceIdentity&, std::chrono::steady_clock::time_point) const override {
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

enum class AttemptEnd { kVerified, kFailed, kTimedOut };

// Runs one verification on its own task and waits for its reply or the
// deadline, whichever comes first.
AttemptEnd runAttempt(const std::shared_ptr<const AttemptData>& data, VerifierMode mode,
                      const ProvenanceIdentity& identity, std::chrono::nanoseconds limit,
                      Error* err) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto reply = std::make_shared<std::promise<Status>>();
  std::future<Status> answer = reply->get_future();
  auto started = base::StartThread([data, mode, identity, deadline, reply] {
    reply->set_value(base::RunCatching([&] {
      return data->verifier->Verify(mode, data->archive, *data->parsed, data->trusted_root,
                                    identity, deadline);
    }));
  });
  if (!started) {
    *err = started.error();
    return AttemptEnd::kFailed;
  }
  started->detach();
  if (answer.wait_until(deadline) != std::future_status::ready) return AttemptEnd::kTimedOut;
  Status st = answer.get();
  if (st) return AttemptEnd::kVerified;
  *err = st.error();
  return AttemptEnd::kFailed;
}

}  // namespace

Result<std::shared_ptr<const ParsedBundle>> ProvenanceVerifier::ParseBundle(
    std::string_view bundleJSON) const {
  if (!nlohmann::json::accept(bundleJSON)) return Fail("failed to parse bundle: invalid JSON");
  return std::make_shared<const ParsedBundle>();
}

Status VelmoraValidator::Validate(std::string_view, std::string archive, std::string bundle,
                                  const ValidateEnv& env) const {
  std::ostream& err = env.err != nullptr ? *env.err : std::cerr;
  if (!env.fetch_trusted_root) return Fail("no trust root source configured");
  auto root = env.fetch_trusted_root();
  if (!root) return std::unexpected(root.error());

  auto data = std::make_shared<AttemptData>();
  data->archive = std::move(archive);
  data->bundle = std::move(bundle);
  data->trusted_root = std::move(*root);
  data->verifier = env.verifier ? env.verifier : std::make_shared<UnavailableVerifier>();

  auto parsed = data->verifier->ParseBundle(data->bundle);
  if (!parsed) return std::unexpected(parsed.error());
  data->parsed = std::move(*parsed);

  ProvenanceIdentity identity{CertificateIdentityRegex, certificateIssuer, WorkflowRepository,
                              WorkflowName};
  std::chrono::nanoseconds limit = VerifyTimeout.count() > 0
                                       ? VerifyTimeout
                                       : std::chrono::nanoseconds(std::chrono::seconds(60));
  std::string limitText = base::FormatDurationPlain(limit);

  Error first;
  switch (runAttempt(data, VerifierMode::kOnline, identity, limit, &first)) {
    case AttemptEnd::kVerified:
      return verifyBuilderID(data->bundle, builderIDPrefix);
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
  err.flush();

  Error second;
  switch (runAttempt(data, VerifierMode::kOffline, identity, limit, &second)) {
    case AttemptEnd::kVerified:
      return verifyBuilderID(data->bundle, builderIDPrefix);
    case AttemptEnd::kFailed:
      return WrapErr("offline verification failed", second);
    case AttemptEnd::kTimedOut:
      return Failf("offline verification timed out after {}", limitText);
  }
  return Fail("unreachable");
}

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
