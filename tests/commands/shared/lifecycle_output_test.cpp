/*
 * Tests how output format values are checked and how tab-separated rows become aligned columns.
 * CheckFormat reads a value by the rules of the FormatFlag it is given, either trimming and
 * folding case or taking the text exactly. ResolveLifecycleListOutput adds the --quiet flag and
 * needs a parsed command, so resolve runs it inside a handler. TableWriter is fed lines with
 * Write, and the tests look at the stream after Flush.
 */
#include "commands/shared/lifecycle_output.h"

#include <ostream>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "cli/command.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/table_writer.h"

namespace velmora::commands::shared {
namespace {

// Folds value and error into one string, so a table can list both kinds of outcome.
std::string got(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

TEST(LifecycleOutput, Normalize) {
  EXPECT_EQ(got(CheckFormat(kRecordFormat, "")), "json");
  // Blank text counts as no value and gives the default of that flag: table for lifecycle lists,
  // json for records.
  EXPECT_EQ(got(CheckFormat(kLifecycleListFormat, "   ")), "table");
  EXPECT_EQ(got(CheckFormat(kLifecycleListFormat, " JSON ")), "json");
  EXPECT_EQ(got(CheckFormat(kRecordFormat, "Json")), "json");
  EXPECT_EQ(got(CheckFormat(kRecordFormat, "table")),
            "error: unsupported format 'table': expected json, compact, quiet");
  // The message quotes the value after trimming and lowercasing, not as typed.
  EXPECT_EQ(got(CheckFormat(kLifecycleListFormat, " XML ")),
            "error: unsupported format 'xml': expected json, compact, quiet, table");
}

// Plain list commands read the value as given: no trimming, no case folding.
TEST(FormatFlag, ExactReading) {
  const std::string listError = "error: format must be 'json', 'table', or 'compact'";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "table"},       {"json", "json"},     {"compact", "compact"},
      {"JSON", listError}, {" json", listError}, {"quiet", listError},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(got(CheckFormat(kListFormat, value)), want) << "value '" << value << "'";
  }
  // The error text is built from names, in their order, so a flag with other formats gets its own
  // list.
  const FormatFlag stream{.default_name = "stream",
                          .names = {"stream", "json", "table"},
                          .reading = FormatReading::kExact};
  EXPECT_EQ(got(CheckFormat(stream, "")), "stream");
  EXPECT_EQ(got(CheckFormat(stream, "compact")),
            "error: format must be 'stream', 'json', or 'table'");
}

// Runs ResolveLifecycleListOutput inside a command that has the usual flags.
std::string resolve(std::vector<std::string> args) {
  cli::Command cmd(cli::Command::Spec{.use = "list"});
  std::string format;
  bool quiet = false;
  cmd.Flags().StringVar(&format, "format", "f", "table", "");
  cmd.Flags().BoolVar(&quiet, "quiet", "q", false, "");
  std::string result;
  cmd.MutableSpec().run = [&](cli::Command& c, const cli::Args&) -> Status {
    // The outcome is kept as text and the handler returns Ok. If parsing fails before the handler
    // runs, resolve returns an empty string.
    result = got(ResolveLifecycleListOutput(c, format, quiet));
    return Ok();
  };
  std::ostringstream out, err;
  cmd.SetStreams({.out = &out, .err = &err});
  cmd.Execute(args);
  return result;
}

TEST(LifecycleOutput, ListFormatAndQuiet) {
  EXPECT_EQ(resolve({}), "table");
  EXPECT_EQ(resolve({"-q"}), "quiet");
  // Asking for quiet twice is no conflict, and the value is matched without regard to case.
  EXPECT_EQ(resolve({"-q", "--format", "QUIET"}), "quiet");
  EXPECT_EQ(resolve({"-q", "--format", "json"}),
            "error: --quiet cannot be combined with --format json");
  // The table is the default, yet naming it clashes with -q: what counts is that --format was
  // given, not that its value differs.
  EXPECT_EQ(resolve({"-q", "--format", "table"}),
            "error: --quiet cannot be combined with --format table");
  // An empty value still counts as given and is reported under the default it stands for.
  EXPECT_EQ(resolve({"-q", "--format="}), "error: --quiet cannot be combined with --format table");
  // The value is checked before the conflict, so an unknown format is named even with -q.
  EXPECT_EQ(resolve({"-q", "--format", "xml"}),
            "error: unsupported format 'xml': expected json, compact, quiet, table");
  EXPECT_EQ(resolve({"--format", "compact"}), "compact");
}

TEST(TableWriter, AlignsColumnsAndLeavesTheLastOne) {
  std::ostringstream out;
  TableWriter tw(out);
  tw.Write("ID\tNAME\tSTATE\n");
  tw.Write("1\tlonger name\tACTIVE\n");
  // These five bytes show as three cells. The widest name has 11 cells plus a gap of two, so ten
  // spaces follow.
  tw.Write("12345\t\xc3\xa9t\xc3\xa9\tREVOKED\n");
  ASSERT_TRUE(tw.Flush());
  EXPECT_EQ(out.str(),
            "ID     NAME         STATE\n"
            "1      longer name  ACTIVE\n"
            "12345  \xc3\xa9t\xc3\xa9          REVOKED\n");
}

// Wide characters take two cells and combining marks none, so the columns
// after such names line up on a terminal.
TEST(TableWriter, AlignsByDisplayWidth) {
  std::ostringstream out;
  TableWriter tw(out);
  tw.Write("NAME\tSTATE\tCREATED\n");
  // Ten characters of two cells make 20, plus the gap of two, so STATE starts at cell 22. The
  // emoji name takes 5 + 4 + 4 = 13 cells and gets nine spaces.
  tw.Write("中文中文中文中文中文\tACTIVE\tnow\n");
  tw.Write("emoji🚀🚀name\tREVOKED\tnow\n");
  tw.Write("café noir\tACTIVE\tnow\n");
  ASSERT_TRUE(tw.Flush());
  EXPECT_EQ(out.str(),
            "NAME                  STATE    CREATED\n"
            "中文中文中文中文中文  ACTIVE   now\n"
            "emoji🚀🚀name         REVOKED  now\n"
            "café noir             ACTIVE   now\n");
}

TEST(TableWriter, ColumnsAreMeasuredPerBlockOfLines) {
  std::ostringstream out;
  TableWriter tw(out);
  tw.Write("a\tb\n");
  // A line without a tab ends the block, so the width of "cccc" below does not push out the column
  // of "a" above.
  tw.Write("no tabs on this line\n");
  tw.Write("cccc\td\n");
  ASSERT_TRUE(tw.Flush());
  EXPECT_EQ(out.str(), "a  b\nno tabs on this line\ncccc  d\n");
}

}  // namespace
}  // namespace velmora::commands::shared
