// The embedded Docker Compose texts of an installation: the main template
// (rendered per install; the upgrade reconcilers read its layout as the
// reference) and the two overlays written as they stand.
#pragma once

#include <string_view>

namespace velmora::install {

extern const std::string_view dockerComposeTemplate;
extern const std::string_view dockerComposeLocalDBTemplate;
extern const std::string_view dockerComposeMacOSARM64Template;

}  // namespace velmora::install
