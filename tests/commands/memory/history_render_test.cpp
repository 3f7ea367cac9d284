/*
 * Checks how background jobs, their attempts and a whole processing history are turned into text.
 * Cases are written in protobuf text form, parsed into messages by Parse, formatted and compared
 * with the expected text. The job and attempt tests pin the single lines; the block tests split a
 * history into a summary and attempt lines with processingHistoryComponents and hand these to
 * renderProcessingHistoryBlock, whose output has the headings and indentation.
 */
#include "commands/memory/history_render.h"
#include "velmora/v1/background_job.pb.h"

#include <sstream>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace velmora::commands::memory {
namespace {

// T cannot be deduced from the argument, so callers name it. EXPECT_TRUE does not stop the test: a
// text that fails to parse is reported, and the case goes on with msg as it then stands.
template <typename T>
T Parse(const std::string& text) {
  T msg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << text;
  return msg;
}

// 2024-05-01T10:00:00Z and a few seconds after it.
constexpr const char* kT0 = "{ seconds: 1714557600 }";
// The nanos sit just below the next second, so the expected 10:00:05Z shows that the fraction is
// dropped; rounding would give 10:00:06Z.
constexpr const char* kT1 = "{ seconds: 1714557605 nanos: 999999999 }";

// The id, status and attempts are in the line even for an empty message, while the other parts
// need a value that can be shown. An unknown status number is printed as it is (17), but an
// unknown failure stage (42) is left out.
TEST(JobSummary, Lines) {
  // One character over the limit of 80: the cut form keeps 77 characters and adds three dots,
  // which makes 80 again. The surrounding quotes are not counted.
  const std::string long81(81, 'e');
  // Exactly at the limit, so it has to come out whole; this catches a cut made one character too
  // early.
  const std::string exact80(80, 'x');
  struct Case {
    std::string job;  // text form
    bool noTrunc;
    std::string want;
  };
  // Escapes in the job texts pass two readers: C++ leaves a backslash and an n, and the
  // text-format parser turns these into a real line break, which the formatter must write as an
  // escape again. The octal bytes 303 251 are a printable é and stay, while 302 240 (U+00A0) and
  // byte 1 come out as escapes.
  const Case cases[] = {
      {"", false, "id=0 status=BACKGROUND_JOB_STATUS_UNSPECIFIED attempts=0/0"},
      {std::string("job_id: 7 status: BACKGROUND_JOB_RUNNING attempts: 1 max_attempts: 3 run_at ") +
           kT0,
       false, "id=7 status=BACKGROUND_JOB_RUNNING attempts=1/3 run_at=2024-05-01T10:00:00Z"},
      {std::string("job_id: 9000000000 job_type: \"ingest\" status: BACKGROUND_JOB_FAILED "
                   "attempts: 3 max_attempts: 3 run_at ") +
           kT0 + " lease_until " + kT1 +
           " locked_by: \"worker 1\" last_error: \"boom\" updated_at " + kT1 +
           " failure_stage: DOCUMENT_PROCESSING_STAGE_STORING_CHUNKS",
       false,
       "id=9000000000 type=ingest status=BACKGROUND_JOB_FAILED attempts=3/3 "
       "run_at=2024-05-01T10:00:00Z lease_until=2024-05-01T10:00:05Z locked_by=worker 1 "
       "failure_stage=STORING_CHUNKS last_error=\"boom\" updated_at=2024-05-01T10:00:05Z"},
      // Present but empty texts and stages without a known name add nothing.
      {"job_id: 1 locked_by: \"\" last_error: \"\" failure_stage: "
       "DOCUMENT_PROCESSING_STAGE_UNSPECIFIED",
       false, "id=1 status=BACKGROUND_JOB_STATUS_UNSPECIFIED attempts=0/0"},
      {"job_id: 1 failure_stage: 42", false,
       "id=1 status=BACKGROUND_JOB_STATUS_UNSPECIFIED attempts=0/0"},
      {"job_id: 1 status: 17", false, "id=1 status=17 attempts=0/0"},
      // Free texts are quoted, so the line stays one line.
      {"job_id: 1 last_error: \"line one\\nsaid \\\"no\\\" \\\\ done\"", false,
       "id=1 status=BACKGROUND_JOB_STATUS_UNSPECIFIED attempts=0/0 "
       "last_error=\"line one\\nsaid \\\"no\\\" \\\\ done\""},
      {"job_id: 1 last_error: \"caf\\303\\251\\302\\240\\tend\\001\"", false,
       "id=1 status=BACKGROUND_JOB_STATUS_UNSPECIFIED attempts=0/0 "
       "last_error=\"caf\xc3\xa9\\u00a0\\tend\\x01\""},
      {"job_id: 1 last_error: \"" + long81 + "\"", false,
       "id=1 status=BACKGROUND_JOB_STATUS_UNSPECIFIED attempts=0/0 last_error=\"" +
           std::string(77, 'e') + "...\""},
      {"job_id: 1 last_error: \"" + long81 + "\"", true,
       "id=1 status=BACKGROUND_JOB_STATUS_UNSPECIFIED attempts=0/0 last_error=\"" + long81 + "\""},
      {"job_id: 1 last_error: \"" + exact80 + "\"", false,
       "id=1 status=BACKGROUND_JOB_STATUS_UNSPECIFIED attempts=0/0 last_error=\"" + exact80 + "\""},
      // locked_by is printed as it stands, never cut or quoted.
      {"job_id: 1 locked_by: \"" + long81 + "\"", false,
       "id=1 status=BACKGROUND_JOB_STATUS_UNSPECIFIED attempts=0/0 locked_by=" + long81},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    const auto job = Parse<v1::BackgroundJobSummary>(c.job);
    EXPECT_EQ(formatJobSummary(&job, c.noTrunc), c.want);
  }
  // A null job gives an empty string, unlike the empty message in the first case, which still
  // gives a line with id=0.
  EXPECT_EQ(formatJobSummary(nullptr, false), "");
}

// A set ok is written even at false, so false and unset read differently. The second case also
// sets job_id and error_stacktrace, which have no place in the line.
TEST(JobAttempts, Lines) {
  struct Case {
    std::string attempt;
    std::string want;
  };
  // The progress part depends on which numbers are set: a total brings the slash form, with a
  // missing current as 0 (attempt 4 gives 0/0), and a current alone stands without a slash
  // (attempt 5 gives 5 pages).
  const Case cases[] = {
      {"attempt_id: 1", "id=1"},
      {std::string("attempt_id: 2 job_id: 5 started_at ") + kT0 + " finished_at " + kT1 +
           " ok: false worker_id: \"w-1\" status_message: \"extracting\" progress_current: 3 "
           "progress_total: 10 progress_unit: \"pages\" progress_updated_at " +
           kT1 +
           " failure_stage: DOCUMENT_PROCESSING_STAGE_GENERATING_EMBEDDINGS error_message: "
           "\"timeout\" error_stacktrace: \"at x\"",
       "id=2 started=2024-05-01T10:00:00Z finished=2024-05-01T10:00:05Z ok=false worker=w-1 "
       "status=\"extracting\" progress=3/10 pages progress_updated_at=2024-05-01T10:00:05Z "
       "failure_stage=GENERATING_EMBEDDINGS error=\"timeout\""},
      {"attempt_id: 3 ok: true", "id=3 ok=true"},
      {"attempt_id: 4 progress_total: 0", "id=4 progress=0/0"},
      {"attempt_id: 5 progress_current: 5 progress_unit: \"pages\"", "id=5 progress=5 pages"},
      {"attempt_id: 6 progress_current: -2", "id=6 progress=-2"},
      // No progress part, and then no progress time either.
      {std::string("attempt_id: 7 progress_unit: \"\" progress_updated_at ") + kT0, "id=7"},
      {"attempt_id: 8 worker_id: \"\" status_message: \"\" error_message: \"\" failure_stage: 99",
       "id=8"},
      {"attempt_id: 9 error_message: \"" + std::string(100, 'z') + "\"",
       "id=9 error=\"" + std::string(77, 'z') + "...\""},
  };
  // All attempts go through one call, so the comparison also covers their order, and that an
  // attempt with nothing to show but its id still gets a line.
  google::protobuf::RepeatedPtrField<v1::BackgroundJobAttempt> attempts;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    *attempts.Add() = Parse<v1::BackgroundJobAttempt>(c.attempt);
    want.push_back(c.want);
  }
  EXPECT_EQ(formatJobAttempts(attempts, false), want);

  // With noTrunc the long error stays whole.
  const auto lines = formatJobAttempts(attempts, true);
  // back() relies on the attempt with the 100-character error staying last in cases; a case added
  // after it would make this check look at another line.
  EXPECT_EQ(lines.back(), "id=9 error=\"" + std::string(100, 'z') + "\"");
}

TEST(ProcessingHistoryBlock, Rendering) {
  struct Case {
    std::string history;  // text form; "-" for no history
    std::string want;
  };
  // A null history and an empty one both render as nothing, without even the heading. The job line
  // and the attempts list likewise appear just when they have content.
  const Case cases[] = {
      {"-", ""},
      {"", ""},
      {"latest_job { job_id: 7 status: BACKGROUND_JOB_SUCCEEDED attempts: 1 max_attempts: 3 }",
       "Processing-History:\n"
       "  Latest-Job: id=7 status=BACKGROUND_JOB_SUCCEEDED attempts=1/3\n"},
      {"attempts { attempt_id: 1 ok: false } attempts { attempt_id: 2 ok: true }",
       "Processing-History:\n"
       "  Attempts:\n"
       "    - id=1 ok=false\n"
       "    - id=2 ok=true\n"},
      {"latest_job { job_id: 7 status: BACKGROUND_JOB_PENDING } attempts { attempt_id: 1 }",
       "Processing-History:\n"
       "  Latest-Job: id=7 status=BACKGROUND_JOB_PENDING attempts=0/0\n"
       "  Attempts:\n"
       "    - id=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.history);
    // Declared outside the if because h points to it and is still used after that block.
    v1::ProcessingHistory history;
    const v1::ProcessingHistory* h = nullptr;
    if (c.history != "-") {
      history = Parse<v1::ProcessingHistory>(c.history);
      h = &history;
    }
    const auto parts = processingHistoryComponents(h, false);
    EXPECT_EQ(renderProcessingHistoryBlock(parts.summary, parts.attempts), c.want);
    // The stream overload has to write the same text as the one that returns a string.
    std::ostringstream out;
    renderProcessingHistoryBlock(out, parts.summary, parts.attempts);
    EXPECT_EQ(out.str(), c.want);
  }
}

// The flag has to reach both the summary and the attempt lines, so each gets its own 90-character
// text, made of different letters to tell them apart.
TEST(ProcessingHistoryBlock, ComponentsPassTheTruncationSwitch) {
  const auto history = Parse<v1::ProcessingHistory>(
      "latest_job { job_id: 1 last_error: \"" + std::string(90, 'a') +
      "\" } attempts { attempt_id: 2 status_message: \"" + std::string(90, 'b') + "\" }");
  const auto cut = processingHistoryComponents(&history, false);
  EXPECT_NE(cut.summary.find(std::string(77, 'a') + "...\""), std::string::npos);
  // at(0) throws when there is no attempt line, so a missing line fails the test instead of
  // reading past the end.
  EXPECT_NE(cut.attempts.at(0).find(std::string(77, 'b') + "...\""), std::string::npos);
  const auto whole = processingHistoryComponents(&history, true);
  EXPECT_NE(whole.summary.find(std::string(90, 'a') + "\""), std::string::npos);
  EXPECT_NE(whole.attempts.at(0).find(std::string(90, 'b') + "\""), std::string::npos);
}

}  // namespace
}  // namespace velmora::commands::memory
