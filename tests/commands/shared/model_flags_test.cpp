/*
 * Tests that the describe and endpoint flag helpers declare just the flags for which the caller
 * supplies a text. Two commands are set up, one as for create and one as for update, and their
 * flag sets are looked up by name without parsing arguments. The value structs are bound to the
 * flags and must outlive them.
 */
#include "commands/shared/model_flags.h"
#include "cli/command.h"

#include <gtest/gtest.h>

#include "cli/command.h"

namespace velmora::commands::shared {
namespace {

// Creation declares no --label-strategy; a flag without a text is left out;
// the label shorthand can be dropped.
TEST(ModelFlags, DeclaresTheFlagsTheTextsName) {
  cli::Command create(cli::Command::Spec{.use = "create"});
  DescribeValues describe;
  EndpointValues endpoint;
  AddDescribeFlags(
      create.Flags(), describe,
      {.display_name = "d", .description = "e", .labels = "l", .labels_shorthand = ""});
  AddEndpointFlags(create.Flags(), endpoint, {.version = "v", .monitoring_endpoint = "m"});
  EXPECT_EQ(create.Flags().Lookup("label-strategy"), nullptr);
  EXPECT_EQ(create.Flags().Lookup("endpoint-url"), nullptr);
  EXPECT_EQ(create.Flags().Lookup("model-identifier"), nullptr);
  ASSERT_NE(create.Flags().Lookup("label"), nullptr);
  // An empty shorthand removes the letter, leaving it free for another flag on the command.
  EXPECT_EQ(create.Flags().Lookup("label")->shorthand, "");
  ASSERT_NE(create.Flags().Lookup("monitoring-endpoint"), nullptr);

  cli::Command update(cli::Command::Spec{.use = "update"});
  DescribeValues u;
  EndpointValues ue;
  AddDescribeFlags(update.Flags(), u,
                   {.display_name = "d", .description = "e", .labels = "l", .label_strategy = "s"});
  // model_flag replaces the name, so the text given as model_identifier ends up on --model and
  // --model-identifier must not exist.
  AddEndpointFlags(update.Flags(), ue,
                   {.endpoint_url = "u", .model_identifier = "m", .model_flag = "model"});
  // Declaring the flag already stores its default in the bound value, before arguments are parsed.
  EXPECT_EQ(u.label_strategy, "replace");
  // Left unset, labels_shorthand defaults to "l".
  EXPECT_EQ(update.Flags().Lookup("label")->shorthand, "l");
  EXPECT_NE(update.Flags().Lookup("model"), nullptr);
  EXPECT_EQ(update.Flags().Lookup("model-identifier"), nullptr);
}

}  // namespace
}  // namespace velmora::commands::shared
