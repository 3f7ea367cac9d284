// The labels an update command sends under its --label-strategy: merged into
// the stored labels or put in their place.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "base/text.h"

namespace velmora::commands::shared {

// labels into req's merge_labels ("merge", in any case) or replace_labels
// ("replace"); any other strategy is refused.
template <class Request>
Status PutUpdateLabels(Request& req, const std::string& strategy,
                       const std::map<std::string, std::string>& labels) {
  const std::string chosen = base::ToLower(strategy);
  decltype(req.mutable_merge_labels()) target = nullptr;
  if (chosen == "merge") {
    target = req.mutable_merge_labels();
  } else if (chosen == "replace") {
    target = req.mutable_replace_labels();
  } else {
    return Failf("invalid label update strategy: {} (use 'replace' or 'merge')", strategy);
  }
  target->mutable_labels()->insert(labels.begin(), labels.end());
  return Ok();
}

}  // namespace velmora::commands::shared
