// `memory list --space-id <id>`: one page of a space's memories as a table,
// tab-separated lines, JSON or bare IDs. The server filters by status and
// metadata expression, sorts and pages; labels, content type and creator are
// filtered here on the returned page, which is then re-sorted. The output ends
// with the complete command for the next page.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::v1 {
class Memory;
class ProcessingHistory;
}  // namespace velmora::v1

namespace velmora::cli {
class Command;
}  // namespace velmora::cli

namespace google::protobuf {
class Timestamp;
}  // namespace google::protobuf

namespace velmora::commands::memory {

// The `list` command, to be added under `memory`.
std::unique_ptr<cli::Command> NewListMemoriesCommand();

// "" passes; else the lower-cased value must be a sortable field.
Status validateSortBy(const std::string& sortBy);

// Row formatters.
std::string formatMemorySize(const v1::Memory& memory);
std::string formatMemoryTableTimestamp(const google::protobuf::Timestamp* ts,
                                       std::chrono::system_clock::time_point now);
std::string formatPageImageSummary(int status, int32_t count);
std::string formatMemoryFilename(const v1::Memory& memory);
std::string formatCompactHistorySuffix(const v1::ProcessingHistory* history);
std::vector<std::string> formatProcessingHistoryTableLines(const v1::ProcessingHistory* history,
                                                           bool noTrunc);

}  // namespace velmora::commands::memory
