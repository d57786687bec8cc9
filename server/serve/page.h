#pragma once

// The server's own page at "/": what the service is, the contest window, and
// a check of a registration that runs in the visitor's browser.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/cosignature.h"
#include "log/timestamp.h"

struct PageFacts {
  std::string origin;       // the log's name
  std::string verifierKey;  // as keygen printed it
  std::optional<sys_seconds> opens;
  sys_seconds closes{};
  std::string checkpoint;  // the latest signed checkpoint
  // The witnesses whose cosignatures the page checks, and how many of them
  // must have cosigned; none on a log that has no witnesses.
  std::vector<CosignatureVerifier> witnesses = {};
  std::size_t quorum = 0;
  // What witnesses say against the log now (a larger size), plain text;
  // empty while there is nothing to say.
  std::function<std::string()> witnessAlarm = {};
};

// The whole HTML document; readable without JavaScript.
std::string pageHtml(const PageFacts& facts);

// The page's script and style sheet, served from the same origin so that the
// Content-Security-Policy can forbid everything inline and foreign.
struct PageAsset {
  std::string_view contentType;
  std::string_view body;
};
std::optional<PageAsset> pageAsset(std::string_view path);

// The Content-Security-Policy header value for the page and its assets.
extern const std::string_view pageContentSecurityPolicy;
