// velmora.v1.ApiKeyService: API keys. The raw key is shown only in the reply
// to its creation and never kept; deleting a key revokes it and keeps the
// record. The lifecycle state is worked out when a key is read: REVOKED once
// revoked, NOT_YET_VALID before valid_from, EXPIRED from expires_at on, else
// USABLE. Lists filter by subject, owner and lifecycle, page with opaque
// tokens, and in the BASIC view leave the ceiling out.
#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/time_util.h>
#include <grpcpp/support/status.h>

#include "standin/server.h"
#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/apikey.pb.h"

namespace velmora::standin {
namespace {

using google::protobuf::util::TimeUtil;
using grpc::StatusCode;

// Four characters long, and listKeys cuts them off with substr(4); a prefix of another length
// needs that number changed too.
constexpr const char* kTokenPrefix = "akp.";

grpc::Status invalid(const std::string& msg) {
  return grpc::Status(StatusCode::INVALID_ARGUMENT, msg);
}

// Revocation is tested first and so wins over any date. The window includes its start and excludes
// its end: with valid_from 10:00 and expires_at 11:00, the key is USABLE at 10:00 and EXPIRED at
// 11:00. The status field plays no part.
v1::ApiKeyLifecycleState lifecycleOf(const v1::ApiKey& key) {
  if (key.has_revoked_at()) return v1::API_KEY_LIFECYCLE_STATE_REVOKED;
  const auto now = TimeUtil::GetCurrentTime();
  if (key.has_valid_from() && now < key.valid_from()) {
    return v1::API_KEY_LIFECYCLE_STATE_NOT_YET_VALID;
  }
  if (key.has_expires_at() && now >= key.expires_at()) return v1::API_KEY_LIFECYCLE_STATE_EXPIRED;
  return v1::API_KEY_LIFECYCLE_STATE_USABLE;
}

void present(Message* m) {
  auto* key = static_cast<v1::ApiKey*>(m);
  key->set_lifecycle_state(lifecycleOf(*key));
}

// Refreshes the state just before the reply is made, because the stored one goes stale as time
// passes. A failed outcome is passed on untouched.
Reply presented(const std::string& procedure, Outcome out) {
  if (out.status.ok() && out.record != nullptr) present(out.record.get());
  return Wrap(procedure, out);
}

grpc::Status checkCreate(const v1::CreateApiKeyRequest& req) {
  // An unspecified mode counts as not scoped, so it may carry no ceiling; IssueApiKey later stores
  // it as INHERIT_SUBJECT.
  const bool scoped = req.authority_mode() == v1::API_KEY_AUTHORITY_MODE_SCOPED;
  if (scoped && req.ceiling().empty()) {
    return invalid("scoped API keys require at least one ceiling rule");
  }
  if (!scoped && !req.ceiling().empty()) {
    return invalid("ceiling rules are only allowed on scoped API keys");
  }
  for (const auto& rule : req.ceiling()) {
    if (rule.operation() == 0 || rule.selector() == 0) {
      return invalid("ceiling rules need an operation and a selector");
    }
  }
  // Compared when both ends are given. Equal times are refused too, as such a window would contain
  // no instant.
  if (req.has_valid_from() && req.has_expires_at() && req.expires_at() <= req.valid_from()) {
    return invalid("expires_at must be after valid_from");
  }
  return grpc::Status::OK;
}

Reply listKeys(const std::string& procedure, const v1::ListApiKeysRequest& req) {
  const bool basic = req.has_view() && req.view() == v1::API_KEY_VIEW_BASIC;
  // The limits depend on the view: 50 by default and 1000 at most for BASIC, 10 and 20 otherwise.
  const int defaultSize = basic ? 50 : 10;
  const int maxSize = basic ? 1000 : 20;
  if (req.has_max_results() && req.max_results() < 0) {
    return Answer(invalid("max_results must not be negative"));
  }
  // Zero counts as not given. Without the BASIC view, 0 gives 10 and 500 is cut to 20; with it,
  // 500 stays 500.
  int size = req.has_max_results() && req.max_results() > 0 ? req.max_results() : defaultSize;
  size = std::min(size, maxSize);

  std::string offset;
  if (req.has_next_token() && !req.next_token().empty()) {
    const std::string& t = req.next_token();
    size_t n = 0;
    // A token without the prefix becomes empty digits and is refused by the same test as a bare
    // prefix.
    const std::string digits = t.starts_with(kTokenPrefix) ? t.substr(4) : "";
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The pointer test catches trailing text: "akp.20" passes, "akp.2x" stops early and fails. A
    // number too large for size_t sets ec. The parsed value serves for this check alone; the
    // digits themselves are what goes to the store.
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
      return Answer(invalid("invalid next_token"));
    }
    offset = digits;
  }
  // Filters that are set must all match, and unset ones let everything through. The lifecycle is
  // computed here and not read from the record, so a key that has expired since it was stored is
  // still found as EXPIRED.
  auto keep = [&](const Message& m) {
    const auto& key = static_cast<const v1::ApiKey&>(m);
    if (req.has_subject_principal_id() &&
        key.subject_principal_id() != req.subject_principal_id()) {
      return false;
    }
    if (req.has_owner_principal_id() && key.owner_principal_id() != req.owner_principal_id()) {
      return false;
    }
    return !req.has_lifecycle_state() || lifecycleOf(key) == req.lifecycle_state();
  };
  Page page;
  grpc::Status st = ApiKeys().List(keep, true, size, offset, &page);
  if (!st.ok()) return Answer(st);
  auto resp = std::make_unique<v1::ListApiKeysResponse>();
  for (auto& rec : page.records) {
    auto* key = resp->add_keys();
    // Copied first, so that the new state and the cleared ceiling affect the reply and not the
    // record from the page.
    key->CopyFrom(*rec);
    present(key);
    if (basic) {
      key->clear_ceiling();
      // Tells the reader that the ceiling was left out, which an empty list alone could not.
      key->set_ceiling_omitted(true);
    }
  }
  // Puts back the prefix that the parsing above strips. No token is set after the last page.
  if (!page.nextToken.empty()) resp->set_next_token(kTokenPrefix + page.nextToken);
  (void)procedure;
  return Answer(std::move(resp));
}

// The request is judged before the key is looked up, so an update that changes nothing is refused
// even for an unknown ID.
Reply updateKey(const std::string& procedure, const v1::UpdateApiKeyRequest& req) {
  if (!req.has_status() &&
      req.label_update_strategy_case() == v1::UpdateApiKeyRequest::LABEL_UPDATE_STRATEGY_NOT_SET) {
    return Answer(invalid("the update changes nothing"));
  }
  // An empty merge would have no effect. The emptiness rule is applied to merging alone.
  if (req.has_merge_labels() && req.merge_labels().labels().empty()) {
    return Answer(invalid("merge_labels must name at least one label"));
  }
  if (req.has_status() && req.status() == v1::STATUS_UNSPECIFIED) {
    return Answer(invalid("status must be ACTIVE or INACTIVE"));
  }
  Outcome current = ApiKeys().Get(req.api_key_id(), false);
  if (!current.status.ok()) return Answer(current.status);
  // Without this a later update could set a revoked key's status back to ACTIVE.
  if (static_cast<const v1::ApiKey&>(*current.record).has_revoked_at()) {
    return Answer(grpc::Status(StatusCode::FAILED_PRECONDITION, "API key is revoked"));
  }
  return presented(procedure, ApiKeys().Update(req));
}

}  // namespace

// No revocation field is named, unlike in stores that use Remove. DeleteApiKey stamps revoked_at
// through Modify, and revoked keys stay readable by an ordinary Get.
Store& ApiKeys() {
  static auto keys = Store::For<v1::ApiKey>("api_key_id");
  return *keys;
}

// Encodes five bits per character. 16 bytes are 128 bits: 25 full groups and 3 bits over, so 26
// characters, or 29 with "vx_".
std::string NewRawApiKey() {
  static const char* const kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string bytes = NewID();  // 16 random bytes
  std::string out = "vx_";
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Old bits are never cleared: they shift out at the top, which is well defined for unsigned,
    // and the mask of 31 picks the five wanted. At most 4 bits wait when a byte arrives, so no
    // more than 12 matter at once.
    buffer = (buffer << 8) | c;
    bits += 8;
    // The first byte gives one character and leaves 3 bits; the second makes 11, gives two
    // characters and leaves 1.
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The last 3 bits are moved up by two, which fills the group with zeros on the right.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// Stores the key's record and hands the raw key back through raw, which must not be null and is
// written even if the creation then fails. An empty rawKey asks for a random one. The request is
// not checked here; CreateApiKey calls checkCreate first.
Outcome IssueApiKey(const Message& createApiKeyRequest, std::string* raw,
                    const std::string& rawKey) {
  *raw = rawKey.empty() ? NewRawApiKey() : rawKey;
  Outcome out = ApiKeys().Create(createApiKeyRequest, "api_key_id", [&](Message* r) {
    auto* key = static_cast<v1::ApiKey*>(r);
    // For a generated key these 11 characters are "vx_" and the first eight that follow.
    key->set_key_prefix(raw->substr(0, 11));
    key->set_status(v1::ACTIVE);
    if (key->authority_mode() == v1::API_KEY_AUTHORITY_MODE_UNSPECIFIED) {
      key->set_authority_mode(v1::API_KEY_AUTHORITY_MODE_INHERIT_SUBJECT);
    }
    key->set_ceiling_omitted(false);
    // Needs created_at to be stamped before this callback runs. It must also come before the
    // lifecycle is computed, which reads valid_from.
    if (!key->has_valid_from()) *key->mutable_valid_from() = key->created_at();
    key->set_lifecycle_state(lifecycleOf(*key));
    return grpc::Status::OK;
  });
  return out;
}

void RegisterApiKeyService(Registry& registry, const ServiceOptions&) {
  AddUnary<v1::CreateApiKeyRequest>(registry, "ApiKeyService", "CreateApiKey",
                                    [](const auto&, const auto& req) {
                                      // Runs before any key is generated, so a refused request
                                      // leaves no record behind.
                                      if (auto st = checkCreate(req); !st.ok()) return Answer(st);
                                      std::string raw;
                                      Outcome out = IssueApiKey(req, &raw);
                                      if (!out.status.ok()) return Answer(out.status);
                                      auto resp = std::make_unique<v1::CreateApiKeyResponse>();
                                      resp->mutable_api_key_metadata()->CopyFrom(*out.record);
                                      resp->set_raw_api_key(raw);
                                      return Answer(std::move(resp));
                                    });
  AddUnary<v1::GetApiKeyRequest>(registry, "ApiKeyService", "GetApiKey",
                                 [](const auto& proc, const auto& req) {
                                   return presented(proc, ApiKeys().Get(req.api_key_id(), true));
                                 });
  AddUnary<v1::ListApiKeysRequest>(registry, "ApiKeyService", "ListApiKeys", listKeys);
  AddUnary<v1::UpdateApiKeyRequest>(registry, "ApiKeyService", "UpdateApiKey", updateKey);
  AddUnary<v1::DeleteApiKeyRequest>(
      registry, "ApiKeyService", "DeleteApiKey", [](const auto& proc, const auto& req) {
        Outcome current = ApiKeys().Get(req.api_key_id(), false);
        if (!current.status.ok()) return Answer(current.status);
        // Refusing a second deletion keeps the time and the actor of the first one.
        if (static_cast<const v1::ApiKey&>(*current.record).has_revoked_at()) {
          return Answer(
              grpc::Status(StatusCode::FAILED_PRECONDITION, "API key is already revoked"));
        }
        // The record is changed in place and not removed. Status and lifecycle are set together
        // with the stamp, so the stored record agrees with what lifecycleOf works out from
        // revoked_at.
        Outcome out = ApiKeys().Modify(req.api_key_id(), [](Message* r) {
          auto* key = static_cast<v1::ApiKey*>(r);
          StampNow(key, "revoked_at");
          key->set_revoked_by_id(Actor());
          key->set_status(v1::INACTIVE);
          key->set_lifecycle_state(v1::API_KEY_LIFECYCLE_STATE_REVOKED);
          return grpc::Status::OK;
        });
        if (!out.status.ok()) return Answer(out.status);
        (void)proc;
        // The reply carries no record; the revoked key can be read back through GetApiKey.
        return Answer(std::make_unique<google::protobuf::Empty>());
      });
}

}  // namespace velmora::standin
