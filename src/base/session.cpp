/*
 * Holds one process-wide settings object, built on first use and shared by reference.
 */
#include "base/session.h"

namespace velmora {
ResolvedSettings& Resolved() {
  static ResolvedSettings settings;
  return settings;
}
}  // namespace velmora
