/*
 * Chooses between two base escapers by where the key goes, and prints nothing itself.
 */
#include "commands/shared/raw_key.h"

#include "base/text.h"

namespace velmora::commands::shared {

std::string ShownRawKey(std::string_view key, KeyField where) {
  return where == KeyField::kCell ? base::EscapeCell(key) : base::EscapeControls(key);
}

}  // namespace velmora::commands::shared
