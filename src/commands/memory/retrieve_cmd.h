// `memory retrieve <query>`: semantic search over one or more spaces. The
// command line becomes one RetrieveMemoryRequest; the server's event stream is
// printed by the retrieval renderer as it arrives (or gathered into JSON or a
// table). An interrupt or terminate signal cancels the search in flight.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "velmora/v1/memory.pb.h"

namespace velmora::cli {
class Command;
}  // namespace velmora::cli

namespace google::protobuf {
class Struct;
}  // namespace google::protobuf

namespace velmora::commands::memory {

inline constexpr const char* kDefaultPostProcessorName =
    "com.velmora.retrieval.postprocess.ChatPostProcessorFactory";

// The `retrieve` command, to be added under `memory`; whether it has --debug
// depends on the raw argument list the tree is built from.
std::unique_ptr<cli::Command> NewRetrieveMemoryCommand(const std::vector<std::string>& rawArgs);

// The --format value of a raw argument list ("--format X", "-f X",
// "--format=X"), "stream" when there is none.
std::string detectFormatFromArgs(const std::vector<std::string>& rawArgs);

// Registers --debug when the raw arguments select the stream format.
void addRetrieveFormatFlags(cli::Command& cmd, bool* debug,
                            const std::vector<std::string>& rawArgs);

// The HNSW overrides that were given on the command line.
struct retrieveHnswInput {
  std::optional<uint32_t> efSearch;
  std::optional<std::string> iterativeScan;
  std::optional<uint32_t> maxScanTuples;
  std::optional<double> scanMemMultiplier;
};

Result<v1::RetrieveMemoryRequest::HnswOptions::IterativeScan> parseRetrieveHnswIterativeScan(
    const std::string& text);
// None when nothing was given; each given member checked against its range.
Result<std::optional<v1::RetrieveMemoryRequest::HnswOptions>> buildRetrieveHnswOptionsFromInput(
    const retrieveHnswInput& in);

// The --filter values resolved: trimmed, "@path" read from a file.
Result<std::vector<std::string>> resolveRetrieveFilters(const std::vector<std::string>& raw);
// One filter per space: none, one for all, or one each.
Result<std::vector<std::string>> expandFiltersForSpaces(const std::vector<std::string>& spaceIDs,
                                                        const std::vector<std::string>& filters);

// The --post-processor-args text ("@file" or inline JSON) as a JSON object;
// none for an empty text.
Result<std::optional<nlohmann::json>> parsePostProcessorArgs(const std::string& text);
// The object as a Struct (numbers as 64-bit reals).
Result<google::protobuf::Struct> postProcessorArgsToStruct(const nlohmann::json& args);

// A whole context file of at most 1 GiB; a file that fails to close is
// warned about on err.
Result<std::string> readContextFile(const std::string& path, std::ostream& err);

}  // namespace velmora::commands::memory
