/*
 * Builds the server's page by filling the {{name}} slots of an embedded template, and serves the
 * three assets it uses. pageHtml computes every value from PageFacts first, through the small
 * helpers, and then fill puts them in with one pass. That pass inserts values as they are, so text
 * from the facts must be escaped before it gets there. Nothing is kept between calls: each page
 * shows the facts and the clock of its own rendering.
 */
#include "serve/page.h"

#include <array>
#include <span>
#include <utility>

#include "log/checkpoint.h"
#include "log/cosignature.h"
#include "log/note.h"
#include "serve/page/page_assets.h"

// The last three directives are spelled out because they do not fall back to default-src; left
// out, they would restrict nothing.
const std::string_view pageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

namespace {

// Both quote characters are replaced too, so the result fits inside a quoted attribute as well as
// between tags. Apply it once only: a second pass would turn &lt; into &amp;lt; and show the
// entity to the visitor.
std::string escapeHtml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// One argument for a POSIX shell, whatever the log's name holds.
std::string shellQuote(std::string_view text) {
  std::string quoted = "'";
  // Nothing is special to the shell within single quotes except the quote itself, so each one
  // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty
  // text still gives '', one empty argument.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Overwrites the separator at index 10, right after a ten-character date such as 2030-01-31, so it
// depends on formatUtc starting with one.
std::string isoUtc(sys_seconds instant) {
  std::string text = formatUtc(instant);
  text[10] = 'T';
  return text + "Z";
}

// The page's script adds the visitor's local time beside the UTC one.
std::string moment(std::string_view id, sys_seconds instant) {
  // The id is inserted without escaping, so pass only fixed names, each once per page. The empty
  // span repeats it in data-dla, which ties it to its time element.
  return "<time id=\"" + std::string(id) + "\" datetime=\"" + isoUtc(instant) + "\">" +
         formatUtc(instant) + " UTC</time><span class=\"lokalny\" data-dla=\"" + std::string(id) +
         "\"></span>";
}

std::string windowRows(const PageFacts& facts) {
  std::string rows;
  if (facts.opens) rows += "<dt>Początek</dt><dd>" + moment("otwarcie", *facts.opens) + "</dd>\n";
  rows += "<dt>Koniec</dt><dd>" + moment("zamkniecie", facts.closes) + "</dd>";
  return rows;
}

// The opening instant already counts as open and the closing instant as past. Without an opening
// time, everything before the close is open.
std::string status(const PageFacts& facts, sys_seconds now) {
  if (facts.opens && now < *facts.opens) return "Zgłoszenia nie są jeszcze przyjmowane.";
  if (now < facts.closes) return "Zgłoszenia są przyjmowane.";
  return "Termin minął: zgłoszenia nie są już przyjmowane.";
}

// The witnesses as the information part lists them; the script reads their
// keys (.klucz-swiadka), the quorum (data-kworum) and the seconds the witnesses
// may take after the deadline (data-zapas, as `check` allows) from here.
std::string witnessRows(const PageFacts& facts) {
  if (facts.witnesses.empty()) return {};
  std::string items;
  for (const CosignatureVerifier& witness : facts.witnesses)
    items += "<li><span class=\"nazwa\">" + escapeHtml(witness.name) +
             "</span> <code class=\"klucz-swiadka dlugi\">" +
             escapeHtml(formatCosignatureVerifierKey(witness)) + "</code></li>\n";
  return "<dt>Świadkowie</dt><dd><ul id=\"swiadkowie\" data-kworum=\"" +
         std::to_string(facts.quorum) + "\" data-zapas=\"" +
         std::to_string(defaultWitnessGrace.count()) + "\">\n" + items +
         "</ul></dd>\n<dt>Kworum</dt><dd id=\"kworum\">" + std::to_string(facts.quorum) + " z " +
         std::to_string(facts.witnesses.size()) + "</dd>\n";
}

std::string witnessNote(const PageFacts& facts) {
  if (facts.witnesses.empty()) return {};
  // An unset function would throw when called, so it is tested first. It is asked again for each
  // page, which keeps the alarm current.
  const std::string alarm = facts.witnessAlarm ? facts.witnessAlarm() : std::string();
  return (alarm.empty() ? std::string()
                        : "<p id=\"alarm-swiadkow\" role=\"alert\"><strong>Uwaga:</strong> " +
                              escapeHtml(alarm) + "</p>\n") +
         "<p id=\"o-swiadkach\">Świadkowie to niezależne serwery, które kontrasygnują punkt "
         "kontrolny tylko wtedy, gdy jest zgodny z poprzednim, który od tego dziennika dostały. "
         "Dlatego ten serwer nie może pokazać różnym osobom różnych dzienników. Punkt kontrolny "
         "jest publikowany dopiero wtedy, gdy kontrasygnuje go co najmniej " +
         std::to_string(facts.quorum) + " z " + std::to_string(facts.witnesses.size()) +
         " świadków.</p>\n";
}

// What `tq-collect check` needs beside the log's key to check the witnesses too.
std::string witnessArguments(const PageFacts& facts) {
  if (facts.witnesses.empty()) return {};
  std::string arguments;
  // Every argument brings its own leading space, so the result can follow a command directly and
  // adds nothing at all when there are no witnesses.
  for (const CosignatureVerifier& witness : facts.witnesses)
    arguments += " --witness " + shellQuote(formatCosignatureVerifierKey(witness));
  // With witnesses, check also says whether they saw it before the deadline.
  return arguments + " --quorum " + std::to_string(facts.quorum) + " --closes " +
         shellQuote(isoUtc(facts.closes));
}

// The proof whose cosignatures say when the witnesses saw the entry, on a
// witnessed log; the proof against the newest checkpoint otherwise.
std::string_view proofRoute(const PageFacts& facts) {
  return facts.witnesses.empty() ? "/proof/" : "/cosigned-proof/";
}

// A checkpoint that cannot be parsed costs only the number, not the page. Either result is free of
// characters that need escaping.
std::string logSize(std::string_view checkpointNote) {
  const auto checkpoint = parseCheckpoint(noteText(checkpointNote));
  return checkpoint ? std::to_string(checkpoint->size) : "nieznana";
}

// Replaces each {{name}} of the template; an unknown name stays as it is, in
// plain sight on the page.
std::string fill(std::string_view text,
                 std::span<const std::pair<std::string_view, std::string>> values) {
  std::string filled;
  filled.reserve(text.size() + 1024);
  while (true) {
    const std::size_t open = text.find("{{");
    // A missing opening makes close npos too, so the one test below covers both no slot left and a
    // slot that never ends; the rest is then copied unchanged.
    const std::size_t close = open == std::string_view::npos ? open : text.find("}}", open);
    if (close == std::string_view::npos) break;
    filled.append(text.substr(0, open));
    // For {{size}} at 0 the closing braces are at 6, so the name is the 4 characters from 2.
    const std::string_view name = text.substr(open + 2, close - open - 2);
    const std::string* value = nullptr;
    for (const auto& [key, replacement] : values)
      if (key == name) value = &replacement;
    filled.append(value ? std::string_view(*value) : text.substr(open, close + 2 - open));
    // Only the template is searched further, never an inserted value, so braces in the log's name
    // cannot be taken for a slot.
    text.remove_prefix(close + 2);
  }
  filled.append(text);
  return filled;
}

}  // namespace

std::string pageHtml(const PageFacts& facts) {
  // Where a value is quoted for both the shell and HTML, the shell comes first: the browser undoes
  // the HTML layer, and the visitor copies a correct shell argument.
  const std::array<std::pair<std::string_view, std::string>, 11> values{{
      {"origin", escapeHtml(facts.origin)},
      {"window", windowRows(facts)},
      {"status", status(facts, nowInSeconds())},
      {"vkey", escapeHtml(facts.verifierKey)},
      {"vkey-shell", escapeHtml(shellQuote(facts.verifierKey))},
      {"size", logSize(facts.checkpoint)},
      {"checkpoint", escapeHtml(facts.checkpoint)},
      {"witnesses", witnessRows(facts)},
      {"witness-note", witnessNote(facts)},
      {"witness-shell", escapeHtml(witnessArguments(facts))},
      {"proof-route", std::string(proofRoute(facts))},
  }};
  return fill(pageAssets::page_html, values);
}

// Paths must match exactly. The returned views point at data built into the program, so nothing is
// copied.
std::optional<PageAsset> pageAsset(std::string_view path) {
  if (path == "/strona.js") return PageAsset{"text/javascript; charset=utf-8", pageAssets::page_js};
  if (path == "/strona.css") return PageAsset{"text/css; charset=utf-8", pageAssets::page_css};
  if (path == "/ikona.svg") return PageAsset{"image/svg+xml", pageAssets::icon_svg};
  return std::nullopt;
}
