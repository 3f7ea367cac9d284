// The crash-safe recovery state of `user enroll`: the client-generated API
// key (ID and raw key) of one enrollment credential, kept in
// <home>/enrollment-recovery/<sha256 of the credential>.json (0600 in a 0700
// directory) from before the call until the completion was confirmed. The
// file is published by linking a synced temporary file to its final name, so
// it is never overwritten and two processes with the same credential end up
// sending the same key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::env {
class Env;
}  // namespace velmora::env

namespace velmora::commands::user {

struct enrollmentCompletionState {
  std::string APIKeyID;   // canonical UUID text ("apiKeyId")
  std::string RawAPIKey;  // "vx_" + 26 base32 characters ("rawApiKey")
};

// Lower-case, unpadded standard base32.
std::string encodeUnpaddedBase32(std::string_view bytes);
// "vx_" and the encoding of exactly 16 bytes, lower case, round-tripping.
bool isCanonicalRawAPIKey(std::string_view key);

// A fresh key: random bytes and a key ID (UUID text) from env's sources.
Result<enrollmentCompletionState> generateEnrollmentAPIKey(const env::Env& env);

// The state and the path of its file: read when the file exists, else made
// and published (or, when another process published first, read from its
// file).
struct loadedEnrollmentState {
  enrollmentCompletionState state;
  std::string path;
};
Result<loadedEnrollmentState> loadOrCreateEnrollmentCompletionState(const env::Env& env,
                                                                    std::string_view credential);

// Removes the file; a file already gone counts as removed.
Status removeEnrollmentCompletionState(const std::string& path);

}  // namespace velmora::commands::user
