/*
 * Supplies the extension verbs with their client, their ID text and the wording of their errors.
 * extensionCall builds on the small text makers: fixed for the two codes it names, and sentMessage
 * for the others. Server messages pass through EscapeControls, while texts given to fixed are
 * returned unchanged.
 */
#include "commands/extension/extension_common.h"

#include <utility>

#include <fmt/format.h>

#include "api/extension_service.h"
#include "base/text.h"
#include "base/uuid.h"
#include "env/env.h"
#include "net/call.h"
#include "net/rpc_client.h"

namespace velmora::commands::extension {

namespace {

// Writes two digits for a byte, high half first, so 0x4f gives "4f". The unsigned loop variable
// keeps bytes from 0x80 up from becoming negative indexes.
std::string hexOf(std::string_view bytes) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<api::ExtensionServiceClient>> extensionClient(cli::Command& cmd) {
  return env::Of(cmd).Client(api::NewExtensionServiceClient);
}

constinit const shared::FormatFlag kListFormat{.default_name = "table",
                                               .help = "Output format: json, table, compact",
                                               .names = {"json", "table", "compact"},
                                               .reading = shared::FormatReading::kExact};

std::string idText(std::string_view bytes, std::string_view sep) {
  // With sep " ", the single byte 0xab gives "<invalid-uuid: ab>".
  if (bytes.size() != 16) return fmt::format("<invalid-uuid:{}{}>", sep, hexOf(bytes));
  return base::formatUUID(bytes);
}

std::string sentMessage(const shared::RPCFailure& f) { return base::EscapeControls(f.sent); }

shared::RPCText sentAfter(std::string what) {
  return [what = std::move(what)](const shared::RPCFailure& f) {
    return fmt::format("{}: {}", what, sentMessage(f));
  };
}

shared::RPCText fixed(std::string text) {
  return [text = std::move(text)](const shared::RPCFailure&) { return text; };
}

// denied stays a bare pointer until the wording is built, so pass a literal.
shared::RecordCall extensionCall(const char* denied) {
  return {.invalid_id = "invalid extension ID", .wording = [denied](const std::string& arg) {
            return shared::CallWording{
                .codes = {{net::CodeNotFound, fixed(fmt::format("extension not found: {}", arg))},
                          {net::CodePermissionDenied, fixed(denied)}},
                .others = sentMessage};
          }};
}

}  // namespace velmora::commands::extension
