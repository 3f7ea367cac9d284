/*
 * Writes command results to a stream and turns a failed write into an error status. WriteDeleted
 * and PrintPageJSON write first and check last, through FlushedOrFail, which puts the context
 * before the reason Flushed finds. PageJSONWriter builds a page piecewise: construct it, call Add
 * per record, then Finish once to close the text.
 */
#include "commands/shared/record_runners.h"

#include <cerrno>
#include <ostream>
#include <string_view>

#include "api/record_json.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/text.h"

namespace velmora::commands::shared {

Status Flushed(std::ostream& out, bool system_reason) {
  // Cleared first so that an errno left by some earlier call is not reported as this flush's
  // reason. A stream that had already failed may leave it 0, which gives "write error".
  errno = 0;
  out.flush();
  if (out) return Ok();
  const int err = errno;
  return Fail(system_reason && err != 0 ? base::ErrnoText(err) : "write error");
}

Status FlushedOrFail(std::ostream& out, const std::string& context, bool system_reason) {
  auto st = Flushed(out, system_reason);
  if (!st) return WrapErr(context, st.error());
  return Ok();
}

Status WriteDeleted(cli::Command& cmd, const DeletedText& text, const std::string& arg) {
  std::ostream& out = cmd.Out();
  if (text.quiet) {
    out << arg << "\n";
    return FlushedOrFail(out, text.quiet_write_failed, text.system_reason);
  }
  // The message comes as data, so fmt parses it at run time and throws on a malformed one.
  out << fmt::format(fmt::runtime(text.message), arg);
  if (text.write_failed.empty()) return Ok();
  return FlushedOrFail(out, text.write_failed, text.system_reason);
}

bool WritePageJSON(std::ostream& out, const google::protobuf::Message& page) {
  const bool written = api::WriteProtoMessageAsJSON(page, [&out](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    return static_cast<bool>(out);
  });
  if (written) out << "\n";
  return written && out;
}

PageJSONWriter::PageJSONWriter(std::ostream& out, std::string_view field)
    : out_(out), key_(base::JSONString(api::snakeToCamelCase(field))) {}

bool PageJSONWriter::flush() {
  if (failed_) return false;
  out_.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
  pending_.clear();
  failed_ = !out_;
  return !failed_;
}

bool PageJSONWriter::Add(const google::protobuf::Message& record) {
  if (failed_) return false;
  // A record of the list stands two levels in.
  pending_ += count_++ == 0 ? "{\n  " + key_ + ": [\n    " : std::string(",\n    ");
  pending_ += api::formatProtoMessageAsJSONAt(record, 2);
  constexpr size_t kBlock = 64 << 10;
  // Text gathers until it reaches 65536 bytes, so a true result can mean that the record is still
  // pending, not written.
  return pending_.size() < kBlock || flush();
}

bool PageJSONWriter::Finish() {
  // With no record the opening text was never added, so the whole document is "{}".
  pending_ += count_ == 0 ? "{}" : "\n  ]\n}";
  if (!flush()) return false;
  out_ << "\n";
  return static_cast<bool>(out_);
}

Status PrintPageJSON(std::ostream& out, const google::protobuf::Message& page,
                     const std::string& /*format_failed*/, const std::string& write_failed,
                     bool system_reason) {
  // The rendering itself cannot fail; a failed write is checked below where
  // the command asks for it, else reported when the output is flushed.
  WritePageJSON(out, page);
  if (write_failed.empty()) return Ok();
  return FlushedOrFail(out, write_failed, system_reason);
}

std::string NextPageTokenLine(std::string_view token) {
  return "Next page token: " + base::EscapeCell(token);
}

}  // namespace velmora::commands::shared
