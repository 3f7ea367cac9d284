// A raw API key or enrollment credential that the server returns for the
// user to keep, as every command that receives one shows it: escaped as
// other server text is, so a hostile server cannot drive the terminal
// through it.
#pragma once

#include <string>
#include <string_view>

namespace velmora::commands::shared {

// Where the key stands.
enum class KeyField {
  kLine,  // a text line of its own or a label's value: controls escaped
  kCell,  // a table or compact field: a tab escaped too
};

std::string ShownRawKey(std::string_view key, KeyField where);

}  // namespace velmora::commands::shared
