// The text form of a memory's background processing history: a one-line job
// summary, one line per attempt, and the block that `memory get` prints. Parts
// are `key=value` texts joined by single blanks; free texts are cut to 80
// bytes (unless noTrunc) and printed quoted.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::v1 {
class BackgroundJobAttempt;
class BackgroundJobSummary;
class ProcessingHistory;
}  // namespace velmora::v1

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace velmora::commands::memory {

// One line for the job; the empty text for no job (nullptr).
std::string formatJobSummary(const v1::BackgroundJobSummary* job, bool noTrunc);

// One line per attempt, in list order.
std::vector<std::string> formatJobAttempts(
    const google::protobuf::RepeatedPtrField<v1::BackgroundJobAttempt>& attempts, bool noTrunc);

// The summary line of the latest job and the attempt lines; an empty text and
// no lines for no history (nullptr).
struct ProcessingHistoryText {
  std::string summary;
  std::vector<std::string> attempts;
};
ProcessingHistoryText processingHistoryComponents(const v1::ProcessingHistory* history,
                                                  bool noTrunc);

// "Processing-History:" with the "  Latest-Job: " line and the "  Attempts:"
// list, each line ending with a line break; the empty text when there is
// neither a summary nor an attempt line.
std::string renderProcessingHistoryBlock(std::string_view summary,
                                         const std::vector<std::string>& attempts);
// The same block written to out.
void renderProcessingHistoryBlock(std::ostream& out, std::string_view summary,
                                  const std::vector<std::string>& attempts);

}  // namespace velmora::commands::memory
