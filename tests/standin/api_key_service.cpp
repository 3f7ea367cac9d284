// velmora.v1.ApiKeyService: API keys. The raw key is shown only in the reply
// to its creation; deleting a key revokes it and keeps the record.
#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/apikey.pb.h"

namespace velmora::standin {

Store& ApiKeys() {
  static auto keys = Store::For<v1::ApiKey>("api_key_id");
  return *keys;
}

std::string NewRawApiKey() {
  static const char* const kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string bytes = NewID();  // 16 random bytes
  std::string out = "vx_";
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Outcome IssueApiKey(const Message& createApiKeyRequest, std::string* raw,
                    const std::string& rawKey) {
  *raw = rawKey.empty() ? NewRawApiKey() : rawKey;
  return ApiKeys().Create(createApiKeyRequest, "api_key_id", [&](Message* r) {
    auto* key = static_cast<v1::ApiKey*>(r);
    key->set_key_prefix(raw->substr(0, 11));
    key->set_status(v1::ACTIVE);
    key->set_lifecycle_state(v1::API_KEY_LIFECYCLE_STATE_USABLE);
    if (key->authority_mode() == v1::API_KEY_AUTHORITY_MODE_UNSPECIFIED) {
      key->set_authority_mode(v1::API_KEY_AUTHORITY_MODE_INHERIT_SUBJECT);
    }
    key->set_ceiling_omitted(key->ceiling().empty());
    if (!key->has_valid_from()) *key->mutable_valid_from() = key->created_at();
    return grpc::Status::OK;
  });
}

void RegisterApiKeyService(Registry& registry, const ServiceOptions&) {
  Resource res{.service = "ApiKeyService",
               .get = "GetApiKey",
               .list = "ListApiKeys",
               .update = "UpdateApiKey"};
  AddResource(registry, ApiKeys(), res);

  AddUnary<v1::CreateApiKeyRequest>(registry, "ApiKeyService", "CreateApiKey",
                                    [](const auto&, const auto& req) {
                                      std::string raw;
                                      Outcome out = IssueApiKey(req, &raw);
                                      if (!out.status.ok()) return Answer(out.status);
                                      auto resp = std::make_unique<v1::CreateApiKeyResponse>();
                                      resp->mutable_api_key_metadata()->CopyFrom(*out.record);
                                      resp->set_raw_api_key(raw);
                                      return Answer(std::move(resp));
                                    });
  AddUnary<v1::DeleteApiKeyRequest>(
      registry, "ApiKeyService", "DeleteApiKey", [](const auto& proc, const auto& req) {
        return Wrap(proc, ApiKeys().Modify(req.api_key_id(), [](Message* r) {
          auto* key = static_cast<v1::ApiKey*>(r);
          StampNow(key, "revoked_at");
          key->set_revoked_by_id(Actor());
          key->set_status(v1::INACTIVE);
          key->set_lifecycle_state(v1::API_KEY_LIFECYCLE_STATE_REVOKED);
          return grpc::Status::OK;
        }));
      });
}

}  // namespace velmora::standin
