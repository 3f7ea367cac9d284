// The TUF update steps, apart from the network and the cache, for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace velmora::upgrade::tuf {

struct Metadata {
  nlohmann::json signed_;
  nlohmann::json signatures;
  std::string raw;
};

// The text signatures are made over.
std::string CanonicalJSON(const nlohmann::json& j);

// Parses one metadata file of the role ("root", "timestamp", ...).
Result<Metadata> ParseMetadata(std::string_view text, std::string_view role);

// m carries valid signatures of at least the threshold of distinct keys that
// `delegator` (a root) gives the role.
Status VerifyRole(const Metadata& delegator, std::string_view role, const Metadata& m);

Status CheckExpiry(const Metadata& m, std::string_view role,
                   std::chrono::system_clock::time_point now);

// Length and hashes of a file, as a meta or targets entry gives them.
Status CheckMetaFile(const nlohmann::json& meta, std::string_view name, std::string_view data);

// Fetches a file by name; nullopt when the repository has none (404).
using Fetcher =
    std::function<Result<std::optional<std::string>>(const std::string& name, std::uint64_t cap)>;

// Walks root versions from `trusted` while the repository has a next one.
Result<Metadata> UpdateRoot(Metadata trusted, const Fetcher& fetch,
                            std::chrono::system_clock::time_point now,
                            const std::function<void(const Metadata&)>& persist);

struct RefreshInput {
  std::string trusted_root;  // root.json text trusted at the start
  std::chrono::system_clock::time_point now;
  Fetcher fetch;         // metadata, by file name
  Fetcher fetch_target;  // targets, by file name
  // The cache; either may be unset.
  std::function<std::optional<std::string>(const std::string& name)> load;
  std::function<void(const std::string& name, std::string_view data)> store;
};

// The whole update, returning the trusted_root.json target.
Result<std::string> Refresh(const RefreshInput& in);

}  // namespace velmora::upgrade::tuf
