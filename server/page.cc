// (being written: the page's helper replaces this file)
#include "page.h"

// With default-src 'none', kinds of resource not listed here are blocked. Scripts and styles load
// only from the page's own origin, so inline ones do not run.
const std::string_view pageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string pageHtml(const PageFacts& facts) {
  return "<!doctype html><html lang=\"pl\"><meta charset=\"utf-8\"><title>" + facts.origin +
         "</title><p>" + facts.origin + "</p></html>\n";
}

std::optional<PageAsset> pageAsset(std::string_view) { return std::nullopt; }
