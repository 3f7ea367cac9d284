/*
 * Binds the list flags of a provider family to one ProviderListValues, with the family's noun
 * worked into the help texts; StartProviderList and PrintProviderList read those values once
 * parsing has filled them.
 */
#include "commands/shared/provider_list.h"

#include <fmt/format.h>

#include "cli/flags.h"

namespace velmora::commands::shared {

void AddProviderListFlags(cli::FlagSet& flags, ProviderListValues& values, std::string_view noun,
                          std::string_view providers) {
  // The flags write through pointers into values, so values must outlive the parse.
  flags.StringSliceVar(
      &values.labels, "label", "l", {},
      fmt::format("Filter {}s by label in key=value format (can be specified multiple times)",
                  noun));
  flags.StringVar(&values.provider_type, "provider-type", "p", "",
                  fmt::format("Filter {}s by provider type ({})", noun, providers));
  flags.StringVar(&values.owner, "owner", "o", "",
                  fmt::format("Filter {}s by owner ID (UUID)", noun));
  AddFormatFlag(flags, values.format, kListFormat);
  flags.BoolVar(&values.no_trunc, "no-trunc", "", false, "Do not truncate output values");
  flags.BoolVar(&values.quiet, "quiet", "q", false, fmt::format("Output only {} IDs", noun));
}

}  // namespace velmora::commands::shared
