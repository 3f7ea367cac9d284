#include "commands/shared/lifecycle_output.h"

#include <sstream>

#include <gtest/gtest.h>

#include "commands/shared/table_writer.h"

namespace velmora::commands::shared {
namespace {

std::string got(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

TEST(LifecycleOutput, Normalize) {
  EXPECT_EQ(got(normalizeLifecycleOutput("", "json", false)), "json");
  EXPECT_EQ(got(normalizeLifecycleOutput("   ", "table", true)), "table");
  EXPECT_EQ(got(normalizeLifecycleOutput(" JSON ", "table", true)), "json");
  EXPECT_EQ(got(normalizeLifecycleOutput("Json", "json", false)), "json");
  EXPECT_EQ(got(normalizeLifecycleOutput("table", "json", false)),
            "error: unsupported format 'table': expected json, compact, quiet");
  EXPECT_EQ(got(normalizeLifecycleOutput(" XML ", "json", true)),
            "error: unsupported format 'xml': expected json, compact, quiet, table");
}

// Runs resolveLifecycleListOutput inside a command that has the usual flags.
std::string resolve(std::vector<std::string> args) {
  cli::Command cmd(cli::Command::Spec{.use = "list"});
  std::string format;
  bool quiet = false;
  cmd.Flags().StringVar(&format, "format", "f", "table", "");
  cmd.Flags().BoolVar(&quiet, "quiet", "q", false, "");
  std::string result;
  cmd.MutableSpec().run = [&](cli::Command& c, const cli::Args&) -> Status {
    result = got(resolveLifecycleListOutput(c, format, quiet));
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
  EXPECT_EQ(resolve({"-q", "--format", "QUIET"}), "quiet");
  EXPECT_EQ(resolve({"-q", "--format", "json"}),
            "error: --quiet cannot be combined with --format json");
  EXPECT_EQ(resolve({"-q", "--format", "table"}),
            "error: --quiet cannot be combined with --format table");
  EXPECT_EQ(resolve({"-q", "--format="}), "error: --quiet cannot be combined with --format table");
  EXPECT_EQ(resolve({"-q", "--format", "xml"}),
            "error: unsupported format 'xml': expected json, compact, quiet, table");
  EXPECT_EQ(resolve({"--format", "compact"}), "compact");
}

TEST(LifecycleOutput, HintStream) {
  cli::Command cmd(cli::Command::Spec{.use = "x"});
  std::ostringstream out, err;
  cmd.SetStreams({.out = &out, .err = &err});
  EXPECT_EQ(&lifecycleContinuationWriter(cmd, "compact"), &err);
  EXPECT_EQ(&lifecycleContinuationWriter(cmd, "quiet"), &err);
  EXPECT_EQ(&lifecycleContinuationWriter(cmd, "table"), &out);
  EXPECT_EQ(&lifecycleContinuationWriter(cmd, "json"), &out);
  EXPECT_EQ(&lifecycleContinuationWriter(cmd, "Quiet"), &out);
}

TEST(TableWriter, AlignsColumnsAndLeavesTheLastOne) {
  std::ostringstream out;
  TableWriter tw(out);
  tw.Write("ID\tNAME\tSTATE\n");
  tw.Write("1\tlonger name\tACTIVE\n");
  tw.Write("12345\t\xc3\xa9t\xc3\xa9\tREVOKED\n");
  ASSERT_TRUE(tw.Flush());
  EXPECT_EQ(out.str(),
            "ID     NAME         STATE\n"
            "1      longer name  ACTIVE\n"
            "12345  \xc3\xa9t\xc3\xa9          REVOKED\n");
}

TEST(TableWriter, ColumnsAreMeasuredPerBlockOfLines) {
  std::ostringstream out;
  TableWriter tw(out);
  tw.Write("a\tb\n");
  tw.Write("no tabs on this line\n");
  tw.Write("cccc\td\n");
  ASSERT_TRUE(tw.Flush());
  EXPECT_EQ(out.str(), "a  b\nno tabs on this line\ncccc  d\n");
}

}  // namespace
}  // namespace velmora::commands::shared
