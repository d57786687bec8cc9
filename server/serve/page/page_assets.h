#pragma once

// The page's sources, built into the program by page.cmake (embed.cmake).

#include <string_view>

namespace pageAssets {
extern const std::string_view page_html;
extern const std::string_view page_js;
extern const std::string_view page_css;
extern const std::string_view icon_svg;
}  // namespace pageAssets
