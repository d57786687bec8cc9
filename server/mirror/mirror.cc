#include "mirror/mirror.h"

#include <optional>
#include <string>

#include "cli/output.h"
#include "mirror/checkpoints.h"
#include "mirror/copy_entries.h"
#include "mirror/cosigned_copy.h"
#include "mirror/remote_tiles.h"
#include "mirror/settle_by_receipts.h"
#include "mirror/sweep.h"

namespace {

// One step of the copy from its newest checkpoint to the log's, its parts
// in order: the copy's checkpoint and tree, the log's checkpoint, how the
// two trees relate (the same, the log's older, or the log's extending the
// copy's, shown from its tiles), the witnesses' quorum, the new entries, then
// the log's cosigned checkpoints up to the copy's new size. Whatever stops it
// carries both checkpoints, for the evidence: the copy's that the part names,
// or else the one the step began from.
class Step {
 public:
  Step(Store& store, LogSource& source, const CheckpointSigners& settings,
       const std::function<bool()>& stopping, std::chrono::seconds interval)
      : store_(store),
        source_(source),
        settings_(settings),
        stopping_(stopping),
        interval_(interval) {}

  std::expected<MirrorStep, MirrorProblem> run() {
    auto done = runChecks();
    if (!done) {
      if (done.error().ownCheckpoint.empty()) done.error().ownCheckpoint = own_ ? own_->note : "";
      done.error().theirCheckpoint = theirNote_;
    }
    return done;
  }

 private:
  std::expected<MirrorStep, MirrorProblem> runChecks() {
    if (auto loaded = loadOwn(); !loaded) return std::unexpected(loaded.error());
    if (auto fetched = fetchTheirs(); !fetched) return std::unexpected(fetched.error());
    const std::uint64_t from = ownSize();
    const std::uint64_t to = theirs_->checkpoint.size;
    if (to < from) return std::unexpected(olderThanCopy(store_, from, theirs_->checkpoint));
    if (own_ && to == from) {
      if (own_->checkpoint.root != theirs_->checkpoint.root)
        return std::unexpected(lying("dziennik podaje inny korzeń drzewa dla rozmiaru " +
                                     std::to_string(to) + " niż wcześniej (rozwidlenie)"));
      return withCosigned(from, to);
    }
    RemoteTiles tiles(source_, to);
    if (auto consistent = checkConsistency(tiles); !consistent)
      return std::unexpected(settleByReceipts(consistent.error(), source_, settings_.log, frontier_,
                                              theirs_->checkpoint));
    // The log's signature alone shows a contradiction; only a checkpoint
    // the witnesses cosigned is copied.
    if (auto cosigned = checkCosigned(theirNote_, settings_); !cosigned)
      return std::unexpected(cosigned.error());
    EntryCopy copy(store_, source_, settings_, stopping_, own_, *theirs_, std::move(frontier_));
    if (auto copied = copy.run(tiles); !copied) return std::unexpected(copied.error());
    return withCosigned(from, to);
  }

  // The copy holds the log's tree of `to` entries: the log's cosigned
  // checkpoints up to there follow, checked against it, then the sweep's
  // share of the entries it took before.
  std::expected<MirrorStep, MirrorProblem> withCosigned(std::uint64_t from, std::uint64_t to) {
    const auto kept = copyCosigned(store_, source_, settings_, to, stopping_);
    if (!kept) return std::unexpected(kept.error());
    if (*kept > 0 && !settings_.witnesses.empty())
      complain("kontrasygnowane punkty kontrolne dziennika: pominięto wierszy świadków: " +
               std::to_string(*kept) +
               " (nieprawidłowe, nieznanych świadków albo późniejsze "
               "niż zachowane)");
    if (auto swept = sweepCopy(store_, source_, settings_.log, to, interval_, stopping_); !swept)
      return std::unexpected(swept.error());
    return MirrorStep{from, to};
  }

  std::uint64_t ownSize() const { return own_ ? own_->checkpoint.size : 0; }

  std::expected<void, MirrorProblem> loadOwn() {
    auto own = readCopyCheckpoint(store_, settings_.log);
    if (!own) return std::unexpected(own.error());
    own_ = std::move(*own);
    if (!own_) return {};
    auto frontier = loadCopyTree(store_, own_->checkpoint);
    if (!frontier) return std::unexpected(frontier.error());
    frontier_ = std::move(*frontier);
    return {};
  }

  std::expected<void, MirrorProblem> fetchTheirs() {
    auto note = source_.get("/checkpoint");
    if (!note) return std::unexpected(unavailable(note.error().message));
    theirNote_ = std::move(*note);
    auto opened = openCheckpointNote(theirNote_, settings_.log, true);
    if (!opened) return std::unexpected(opened.error());
    theirs_ = std::move(*opened);
    return {};
  }

  std::expected<void, MirrorProblem> checkConsistency(RemoteTiles& tiles) {
    if (!own_) return {};
    return checkPrefix(tiles, own_->checkpoint.size, own_->checkpoint.root, "",
                       theirs_->checkpoint);
  }

  Store& store_;
  LogSource& source_;
  const CheckpointSigners& settings_;
  const std::function<bool()>& stopping_;
  const std::chrono::seconds interval_;
  std::optional<OpenedCheckpoint> own_;
  std::string theirNote_;
  std::optional<OpenedCheckpoint> theirs_;
  TreeFrontier frontier_;
};

}  // namespace

std::expected<MirrorStep, MirrorProblem> mirrorStep(Store& store, LogSource& source,
                                                    const CheckpointSigners& settings,
                                                    const std::function<bool()>& stopping,
                                                    std::chrono::seconds interval) {
  return Step(store, source, settings, stopping, interval).run();
}
