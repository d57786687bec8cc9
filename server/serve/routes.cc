// The log service's routes: what each path answers, at once or later.

#include <cstdio>

#include "hex.h"
#include "log/cosigned_page.h"
#include "serve/page.h"
#include "serve/request_body.h"
#include "serve/session.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view badBodyText =
    R"(Nieprawidłowe zgłoszenie: oczekiwano {"sha256":"<64 cyfry szesnastkowe>"}.)";
constexpr std::string_view methodText = "Niedozwolona metoda.";
constexpr std::string_view notFoundText = "Nie ma takiej strony.";
constexpr std::string_view unknownChecksumText = "Nie ma zgłoszenia z tą sumą kontrolną.";
// A receipt was given, but the checkpoint that covers it is not published yet
// (it waits for the witnesses' cosignatures): a proof comes in a moment.
constexpr std::string_view unpublishedText =
    "Zgłoszenie jest w dzienniku, ale punkt kontrolny, który je obejmuje, nie jest jeszcze "
    "opublikowany. Spróbuj za chwilę.";
constexpr std::string_view readFailureText = "Nie udało się odczytać dziennika. Spróbuj ponownie.";
constexpr std::string_view readOnlyText =
    "Ten serwer przechowuje tylko kopię dziennika i nie przyjmuje zgłoszeń.";
constexpr std::string_view badTilePathText = "Nieprawidłowa ścieżka kafelka.";
constexpr std::string_view noTileText = "Nie ma takiego kafelka w dzienniku.";
// A full tile never changes; a partial one grows into a wider one.
constexpr std::string_view immutableCache = "public, max-age=31536000, immutable";

Reply pageReply(std::string body, std::string_view contentType) {
  return {http::status::ok, std::move(body), {}, false, contentType, true};
}

Reply methodNotAllowed(std::string_view allow) {
  return {http::status::method_not_allowed, std::string(methodText), allow, false};
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

void Session::route(const Request& request) {
  const std::string_view path = pathOf({request.target().data(), request.target().size()});
  const http::verb method = request.method();
  const bool read = method == http::verb::get || method == http::verb::head;
  if (path == "/") {
    if (method == http::verb::post) return registerChecksum(request.body());
    if (!read) return reply(methodNotAllowed("GET, HEAD, POST"));
    return withCheckpoint([facts = service_.pageFacts()](std::string checkpoint) mutable {
      facts.checkpoint = std::move(checkpoint);
      return pageReply(pageHtml(facts), "text/html; charset=utf-8");
    });
  }
  if (path == "/checkpoint") {
    if (!read) return reply(methodNotAllowed("GET, HEAD"));
    return withCheckpoint([](std::string checkpoint) {
      return Reply{http::status::ok, std::move(checkpoint), {}, false};
    });
  }
  if (path.starts_with("/proof/")) {
    if (!read) return reply(methodNotAllowed("GET, HEAD"));
    return sendProof(path.substr(std::string_view("/proof/").size()),
                     ProofReader::Against::published);
  }
  // The proof that carries when the witnesses saw the entry: for the page's
  // and `check`'s word on the deadline.
  if (path.starts_with("/cosigned-proof/")) {
    if (!read) return reply(methodNotAllowed("GET, HEAD"));
    return sendProof(path.substr(std::string_view("/cosigned-proof/").size()),
                     ProofReader::Against::earliestCosigned);
  }
  if (const auto tile = parseTileUrlPath(path);
      tile || tile.error() == TilePathProblem::malformed) {
    if (!read) return reply(methodNotAllowed("GET, HEAD"));
    if (!tile) return reply(textReply(400, badTilePathText));
    return sendTile(*tile);
  }
  if (path.starts_with("/cosigned/")) {
    if (!read) return reply(methodNotAllowed("GET, HEAD"));
    const auto from = parseCosignedPagePath(path);
    if (!from) return reply(textReply(404, notFoundText));
    return sendCosigned(*from);
  }
  if (const auto asset = pageAsset(path)) {
    if (!read) return reply(methodNotAllowed("GET, HEAD"));
    return reply(pageReply(std::string(asset->body), asset->contentType));
  }
  reply(textReply(404, notFoundText));
}

// The checkpoint the log publishes (the newest recorded, or with witnesses
// the newest they cosigned), from memory; on a copy, from the database, on
// the reader's thread.
void Session::withCheckpoint(std::function<Reply(std::string)> answer) {
  if (Sequencer* sequencer = service_.sequencer()) {
    const auto published = service_.proofs().published();
    return reply(answer(published ? *published : *sequencer->latestCheckpoint()));
  }
  net::post(service_.proofPool(), [this, answer = std::move(answer), later = replyLater()] {
    auto checkpoint = service_.proofs().latestCheckpoint();
    if (!checkpoint) {
      std::fprintf(stderr, "tq-collect: %s\n", checkpoint.error().c_str());
      return later(textReply(503, readFailureText));
    }
    later(answer(std::move(*checkpoint)));
  });
}

void Session::registerChecksum(const std::string& body) {
  if (!service_.sequencer()) return reply(textReply(503, readOnlyText));
  auto checksum = parseRegistrationBody(body);
  if (!checksum) return reply(textReply(400, badBodyText));
  service_.sequencer()->submit(
      std::move(*checksum), nowInSeconds(),
      [later = replyLater()](Answer answer) { later(textReply(answer.status, answer.body)); });
}

void Session::sendProof(std::string_view checksum, ProofReader::Against against) {
  auto lower = parseChecksum(checksum);
  if (!lower) return reply(textReply(404, notFoundText));
  net::post(service_.proofPool(), [this, lower = std::move(*lower), against, later = replyLater()] {
    const auto proof = service_.proofs().proofFor(lower, against);
    if (!proof) {
      std::fprintf(stderr, "tq-collect: %s\n", proof.error().c_str());
      return later(textReply(503, readFailureText));
    }
    if (proof->proof) return later(textReply(200, *proof->proof));
    if (!proof->unpublished) return later(textReply(404, unknownChecksumText));
    later(textReply(503, unpublishedText));
  });
}

void Session::sendTile(const TileRequest& tile) {
  net::post(service_.proofPool(), [this, tile, later = replyLater()] {
    auto body = service_.proofs().tile(tile);
    if (!body) {
      std::fprintf(stderr, "tq-collect: %s\n", body.error().c_str());
      return later(textReply(503, readFailureText));
    }
    if (!*body) return later(textReply(404, noTileText));
    Reply found{http::status::ok, std::move(**body), {}, false, "application/octet-stream"};
    found.cacheControl = tile.full() ? immutableCache : noCache;
    later(std::move(found));
  });
}

// The checkpoints a quorum of witnesses cosigned, as kept, a page at a time.
// They have a route of their own: the tiles and receipt bundles never change
// once served (immutable), while a checkpoint's cosignatures arrive after its
// entries were committed and bundled. A page grows until it is full, so
// none is kept by a cache (no-store).
void Session::sendCosigned(std::uint64_t from) {
  net::post(service_.proofPool(), [this, from, later = replyLater()] {
    auto page = service_.proofs().cosignedPage(from);
    if (!page) {
      std::fprintf(stderr, "tq-collect: %s\n", page.error().c_str());
      return later(textReply(503, readFailureText));
    }
    later(Reply{http::status::ok, std::move(*page), {}, false, "application/octet-stream"});
  });
}

std::function<void(Reply)> Session::replyLater() {
  // The work guard keeps the service running until the answer is written.
  // The call gives its references away, so the session is never released on
  // the writer's or the reader's thread.
  return [self = shared_from_this(),
          guard = net::make_work_guard(service_.io())](Reply answer) mutable {
    const auto executor = self->stream_.get_executor();
    net::post(executor, [self = std::move(self), guard = std::move(guard),
                         answer = std::move(answer)]() mutable { self->reply(std::move(answer)); });
  };
}
