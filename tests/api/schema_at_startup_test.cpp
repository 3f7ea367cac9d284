// Some api tests ask the generated pool for schema types by name themselves:
// the schema is registered before any test runs, as it is before a look-up
// through the registry.
#include "api/registry.h"

namespace {

[[maybe_unused]] const bool kRegistered = (velmora::api::EnsureSchemaRegistered(), true);

}  // namespace
