// The `_name` and `_value` tables of the shared enums (common, credentials
// and background-job files), derived from the registered descriptors:
// ProviderType_value().at("PROVIDER_TYPE_OPENAI"), DocumentProcessingStage_name().
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "api/registry.h"
#include "velmora/v1/background_job.pb.h"
#include "velmora/v1/common.pb.h"
#include "velmora/v1/credentials.pb.h"

// Declares Enum_name() and Enum_value() for the enum type velmora::v1::Enum.
#define VELMORA_ENUM_TABLES(Enum)                                    \
  inline const std::map<int32_t, std::string>& Enum##_name() {       \
    return ::velmora::api::EnumTableOf<::velmora::v1::Enum>().name;  \
  }                                                                  \
  inline const std::map<std::string, int32_t>& Enum##_value() {      \
    return ::velmora::api::EnumTableOf<::velmora::v1::Enum>().value; \
  }

namespace velmora::api {

// velmora/v1/common.proto
VELMORA_ENUM_TABLES(ChunkingConfig_SeparatorKeepStrategy)
VELMORA_ENUM_TABLES(ChunkingConfig_LengthMeasurement)
VELMORA_ENUM_TABLES(SortOrder)
VELMORA_ENUM_TABLES(ProviderType)
VELMORA_ENUM_TABLES(DashScopeApiDialect)
VELMORA_ENUM_TABLES(GeminiApiBackend)
VELMORA_ENUM_TABLES(Modality)
VELMORA_ENUM_TABLES(VelmoraStatusCode)

// velmora/v1/credentials.proto
VELMORA_ENUM_TABLES(CredentialKind)

// velmora/v1/background_job.proto
VELMORA_ENUM_TABLES(BackgroundJobStatus)
VELMORA_ENUM_TABLES(DocumentProcessingStage)

}  // namespace velmora::api
