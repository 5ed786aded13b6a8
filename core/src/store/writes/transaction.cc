// Nested transactions as named SQL savepoints, and the clean-up of what a transaction (or a
// failed write) did to the array file.
#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "store/engine.h"
#include "store/log_target.h"
#include "vellumar/log/log.h"

namespace vellumar::store {

namespace {

using log::Level;

std::string level_name(size_t index) { return "vellumar_txn_" + std::to_string(index); }

TimeSeriesError stale() { return TimeSeriesError::invalid_parameter(kStaleTransactionMessage); }
TimeSeriesError writes_lost() {
  return TimeSeriesError::invalid_parameter(
      "the array file was rolled back to its last flush after a failed write, and with it what the open "
      "transaction had written there; call rollback_transaction to discard the transaction before writing again");
}
// A failure as a clause of another error's text: running out of memory by its text alone, so
// that it is not read as an I/O failure.
std::string cause_text(const TimeSeriesError& e) { return is_out_of_memory(e) ? e.text() : e.message(); }

TimeSeriesError level_gone() {
  return TimeSeriesError::invalid_parameter(
      "the transaction level this block began was already ended by a call inside it (commit_transaction or "
      "rollback_transaction); nothing was done");
}
// The words that say how a block's level comes to be ended by another's exit.
constexpr const char* kEnclosingExit =
    "the exit of a block that enclosed it (one entered before it and left while it still ran, as when two "
    "generators or callbacks each run a transaction block on one store)";
TimeSeriesError ended_block_running() {
  return TimeSeriesError::invalid_parameter(
      std::string("a transaction block is still running whose level was ended by ") + kEnclosingExit +
      ", which rolled back what that block had written; writes are refused until that block is left, so that "
      "none of them is committed outside the transaction it began. Let the block end (or close the generator "
      "that runs it), then write again");
}
TimeSeriesError ended_by_enclosing() {
  return TimeSeriesError::invalid_parameter(
      std::string("the transaction level this block began was ended by ") + kEnclosingExit +
      ", which rolled it back: nothing this block wrote remains, and its writes after that were refused");
}
// What ends a level whose whole transaction was rolled back before the level could commit.
constexpr const char* kEndedMessage =
    "the transaction was rolled back whole before this level ended (a level inside it could not be undone alone, or "
    "SQLite rolled it back after a failed statement), so nothing it did remains";
TimeSeriesError none_open() { return TimeSeriesError::invalid_parameter("no transaction is open on this store"); }
// `e` with `clause` after its text, its kind and code kept; `e` itself when there is no memory
// for the longer text.
TimeSeriesError with_clause(TimeSeriesError e, const char* clause) {
  try {
    return e.with_text(e.text() + clause);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return e;
}
TimeSeriesError rollback_owed() {
  return TimeSeriesError::sqlite(
      SQLITE_IOERR,
      "the catalog could not be rolled back after a failed write, so it may still hold that write's changes; the "
      "store takes no writes until a rollback succeeds (call rollback_transaction when a transaction is open)");
}

// Runs clean-up that must not fail (after a rollback, a commit or a failed write); whether it
// ran through. What running out of memory keeps it from removing stays in the array file for
// compaction.
template <typename F>
bool best_effort(F&& f) noexcept {
  try {
    f();
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return false;
}

// The distinct hashes of `hashes` that no row references in `column`, in first-seen order.
Result<std::vector<ContentHash>> unreferenced_in(metadata::Connection& conn, const char* column,
                                                 const std::vector<ContentHash>& hashes) {
  std::vector<ContentHash> out;
  std::unordered_set<ContentHash> seen;
  const std::string sql =
      std::string("SELECT 1 FROM time_series_associations WHERE ") + column + " = ?1 LIMIT 1";
  for (const ContentHash& h : hashes) {
    if (!seen.insert(h).second) continue;
    VELLUMAR_ASSIGN_OR_RETURN(auto stmt, conn.prepare_cached(sql));
    VELLUMAR_RETURN_IF_ERROR(stmt->bind_blob(1, std::span<const uint8_t>(h.bytes)));
    VELLUMAR_ASSIGN_OR_RETURN(bool referenced, stmt->step());
    if (!referenced) out.push_back(h);
  }
  return out;
}

}  // namespace

void FileObjects::append(FileObjects&& other) {
  data.insert(data.end(), other.data.begin(), other.data.end());
  axes.insert(axes.end(), other.axes.begin(), other.axes.end());
  other.data.clear();
  other.axes.clear();
}

Status FileObjects::reserve_for(const FileObjects& more) {
  return catch_alloc_failure("cannot record a transaction's writes", [&]() -> Status {
    // Grows geometrically: reserving exactly one more entry per add would copy the whole list
    // on every add of a long transaction.
    const auto grow = [](auto& v, std::size_t extra) {
      const std::size_t need = v.size() + extra;
      if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
    };
    grow(data, more.data.size());
    grow(axes, more.axes.size());
    return {};
  });
}

Result<FileObjects> unreferenced(metadata::MetadataStore& metadata, const FileObjects& objects) {
  if (objects.empty()) return FileObjects{};
  if (metadata.read_only()) return TimeSeriesError::read_only_store();
  metadata::Connection& conn = metadata.connection();
  FileObjects out;
  VELLUMAR_ASSIGN_OR_RETURN(out.data, unreferenced_in(conn, "data_hash", objects.data));
  VELLUMAR_ASSIGN_OR_RETURN(out.axes, unreferenced_in(conn, "timestamps_hash", objects.axes));
  return out;
}

bool Engine::transaction_lost_writes() {
  const uint64_t rollbacks = backend_->rollbacks();
  if (!txn_.open() || rollbacks == txn_.backend_rollbacks) return false;
  // Arrays still waiting in the buffer were never in the file.
  if (!txn_.written.axes.empty()) return true;
  for (const ContentHash& h : txn_.written.data) {
    if (write_buffer_.get(h) == nullptr) return true;
  }
  // The rollbacks took nothing of the transaction: what it writes to the file from now on is
  // lost only by a later one.
  txn_.backend_rollbacks = rollbacks;
  return false;
}

Result<bool> Engine::holds_transaction_writes() {
  return catch_alloc_failure("cannot check a transaction's writes", [&]() -> Result<bool> {
    for (const ContentHash& h : txn_.written.data) {
      if (write_buffer_.get(h) != nullptr) continue;
      VELLUMAR_ASSIGN_OR_RETURN(bool held, backend_->contains(h));
      if (!held) return false;
    }
    if (txn_.written.axes.empty()) return true;
    VELLUMAR_ASSIGN_OR_RETURN(std::vector<ContentHash> held, backend_->timestamp_hashes());
    const std::unordered_set<ContentHash> in_file(held.begin(), held.end());
    for (const ContentHash& h : txn_.written.axes) {
      if (in_file.count(h) == 0) return false;
    }
    return true;
  });
}

TxnState Engine::transaction_state() {
  if (!txn_.open()) return TxnState::None;
  const metadata::Connection& conn = metadata_.connection();
  if (conn.is_autocommit() || conn.rollback_owed()) return TxnState::Ended;
  // SQLite may roll a transaction's changes back and leave the connection inside it: a release
  // of the outermost level that a full disk refused does. Its savepoints are still there, and
  // releasing them again would commit nothing.
  if (conn.total_changes() != txn_.catalog_changes && !conn.holds_write_transaction()) return TxnState::Ended;
  if (transaction_lost_writes()) return TxnState::LostWrites;
  return TxnState::Whole;
}

// The rule that keeps a write from returning success uncommitted: the catalogue connection is
// in autocommit mode whenever no transaction of the store is open, so that an outermost write's
// savepoint is the transaction and its release the commit. A failed rollback may leave the
// connection inside a transaction the store never began; it ends here, by a ROLLBACK that
// needs no disk space, before anything is written on top of it.
Status Engine::check_not_stale() {
  VELLUMAR_RETURN_IF_ERROR(check_transaction_usable());
  if (!ended_under_.empty()) return ended_block_running();
  return {};
}

Status Engine::check_transaction_usable() {
  VELLUMAR_RETURN_IF_ERROR(check_files_in_place());
  metadata::Connection& conn = metadata_.connection();
  if (conn.rollback_owed() || (!txn_.open() && !conn.is_autocommit())) {
    if (!conn.end_transaction()) return rollback_owed();
  }
  switch (transaction_state()) {
    case TxnState::Ended: return stale();
    case TxnState::LostWrites: return writes_lost();
    case TxnState::None:
    case TxnState::Whole: break;
  }
  return {};
}

Status Engine::begin_transaction() {
  const size_t depth = txn_.depth();
  VELLUMAR_RETURN_IF_ERROR(check_not_stale());
  if (metadata_.read_only()) return TimeSeriesError::read_only_store();
  // Room for the level's mark first, so that a savepoint begun is always recorded.
  txn_.marks.reserve(depth + 1);
  // The outermost level begins the transaction holding the catalogue's write lock: a
  // transaction is begun to write, and one that read first (a removal, say) would otherwise be
  // refused at its first write beside another program's writer rather than wait for it.
  VELLUMAR_RETURN_IF_ERROR(metadata_.connection().begin_write("SAVEPOINT " + level_name(depth) + ";"));
  if (depth == 0) {
    txn_.backend_rollbacks = backend_->rollbacks();
    txn_.catalog_changes = metadata_.connection().total_changes();
  }
  txn_.marks.push_back(Mark{txn_.written.data.size(), txn_.written.axes.size(), ++levels_begun_, false});
  VELLUMAR_EVENT(Level::Debug, kLogTarget, "transaction begun", {"depth", static_cast<uint64_t>(depth + 1)});
  return {};
}

Result<TransactionLevel> Engine::begin_transaction_level() {
  VELLUMAR_RETURN_IF_ERROR(begin_transaction());
  txn_.marks.back().held = true;
  return TransactionLevel{txn_.marks.back().level};
}

size_t Engine::open_depth(TransactionLevel level) const {
  if (level.number == 0) return 0;
  for (size_t i = 0; i < txn_.marks.size(); ++i) {
    if (txn_.marks[i].level == level.number) return i + 1;
  }
  return 0;
}

// A failure that left the innermost level open and whole says so: the caller's level is still
// open, and takes the writes that follow until it is committed or rolled back.
Status Engine::commit_transaction() {
  const uint64_t innermost = txn_.open() ? txn_.marks.back().level : 0;
  Status committed = commit_innermost();
  if (committed.ok() || open_depth(TransactionLevel{innermost}) != txn_.depth() ||
      transaction_state() != TxnState::Whole) {
    return committed;
  }
  return with_clause(std::move(committed).error(),
                     "; the transaction level is still open, holding what it did: call commit_transaction again to "
                     "commit it, or rollback_transaction to discard it");
}

// A commit while a block whose level an enclosing exit ended still runs is not refused: it
// settles only what the open levels hold, none of which is that block's.
Status Engine::commit_innermost() {
  return catch_alloc_failure("cannot commit the transaction", [&]() -> Status {
    if (!txn_.open()) return none_open();
    VELLUMAR_RETURN_IF_ERROR(check_transaction_usable());
    const size_t depth = txn_.depth();
    if (depth > 1) {
      if (metadata_.read_only()) return TimeSeriesError::read_only_store();
      VELLUMAR_RETURN_IF_ERROR(metadata_.connection().execute_batch("RELEASE " + level_name(depth - 1) + ";"));
      txn_.marks.pop_back();  // what the level did now belongs to the enclosing one
      return {};
    }
    Status committed = catch_alloc_failure("cannot commit the transaction", [&] { return commit_outermost(); });
    if (committed.ok()) return committed;
    return settle_failed_commit(std::move(committed).error());
  });
}

// A failed outermost commit leaves the transaction in one of two states, read from the facts
// after its last statement: whole (the catalogue still in the transaction's write transaction,
// the array file holding everything the transaction wrote there), to be committed again; or
// rolled back here, the connection out of any transaction, none of its series remaining.
Status Engine::settle_failed_commit(TimeSeriesError failure) {
  if (transaction_state() == TxnState::Whole) {
    // Asked of the backend itself, whose calls first recover what a failed call left pending:
    // a rollback of the array file that is not counted yet would take the arrays only at the
    // retry.
    Result<bool> held = holds_transaction_writes();
    if (held.ok() && *held && transaction_state() == TxnState::Whole) return failure;
  }
  (void)discard_transaction(std::nullopt);
  return catch_alloc_failure_as([&] { return out_of_memory({}); }, [&]() -> Status {
    std::string text = "the commit failed (" + cause_text(failure) +
                       ") where its transaction could not be kept whole, so the transaction was rolled back and "
                       "none of its series remain";
    if (is_out_of_memory(failure)) return out_of_memory(text);
    if (failure.is(ErrorKind::Sqlite)) return TimeSeriesError::sqlite(failure.code(), std::move(text));
    if (failure.is(ErrorKind::Io)) {
      return TimeSeriesError::io(std::error_code(failure.code(), std::generic_category()), std::move(text));
    }
    return TimeSeriesError::invalid_parameter(std::move(text));
  });
}

// The outermost commit. Everything before the release leaves the transaction open and whole
// unless the array file is rolled back under it; nothing after the release fails.
Status Engine::commit_outermost() {
  VELLUMAR_ASSIGN_OR_RETURN(FileObjects garbage, unreferenced(metadata_, txn_.removed));
  if (!txn_.written.empty()) {
    const storage::HashSet keep(garbage.data.begin(), garbage.data.end());
    VELLUMAR_RETURN_IF_ERROR(write_buffer_.write_all_except(keep, *backend_));
    VELLUMAR_RETURN_IF_ERROR(backend_->flush());
  }
  // The backend's last call may have rolled the array file back to its last flush (a failure
  // that an earlier call left it to recover): the rows must not be committed without their
  // arrays.
  if (transaction_lost_writes()) return writes_lost();
  if (metadata_.read_only()) return TimeSeriesError::read_only_store();
  VELLUMAR_RETURN_IF_ERROR(metadata_.connection().execute_batch("RELEASE " + level_name(0) + ";"));
  // The level began in autocommit mode, so its release is the commit; a connection still
  // inside a transaction has committed nothing.
  if (!metadata_.connection().is_autocommit()) {
    return TimeSeriesError::sqlite(SQLITE_ERROR,
                                   "the transaction was not committed: the catalog connection stayed inside a "
                                   "transaction after its outermost level was released");
  }
  txn_ = OpenTxn{};
  // The transaction is durable: what follows only cleans up, and running out of memory there
  // leaves the freed objects to compaction.
  remove_writes(garbage);
  best_effort([&] {
    VELLUMAR_EVENT(Level::Debug, kLogTarget, "transaction committed",
                   {"freed", static_cast<uint64_t>(garbage.data.size())},
                   {"axes_freed", static_cast<uint64_t>(garbage.axes.size())});
  });
  return {};
}

Status Engine::discard_transaction(const std::optional<TimeSeriesError>& level_failed, size_t keep_levels) {
  metadata::Connection& conn = metadata_.connection();
  // A connection that cannot end its transaction now owes the rollback, which runs before any
  // other statement: nothing the transaction did can be committed or read any more.
  const bool ended = conn.end_transaction();
  OpenTxn discarded = std::exchange(txn_, OpenTxn{});
  const size_t levels = discarded.depth();
  if (keep_levels > 0) {
    // The kept levels hold nothing and keep their numbers; shrinking the list they were in
    // allocates nothing.
    txn_.marks = std::move(discarded.marks);
    txn_.marks.resize(keep_levels);
    for (Mark& m : txn_.marks) m.data = m.axes = 0;
  }
  best_effort([&] {
    if (level_failed) {
      VELLUMAR_EVENT(Level::Warn, kLogTarget, "could not roll back a transaction level; rolled back the whole transaction",
                     {"levels", static_cast<uint64_t>(levels)}, {"error", level_failed->message()});
    } else {
      VELLUMAR_EVENT(Level::Warn, kLogTarget, "transaction had been rolled back by SQLite; discarding it",
                     {"levels", static_cast<uint64_t>(levels)});
    }
  });
  unwind_written(discarded.written);
  if (!ended) return rollback_owed();
  return {};
}

Status Engine::rollback_transaction() {
  if (!txn_.open()) return none_open();
  metadata::Connection& conn = metadata_.connection();
  std::optional<TimeSeriesError> level_failed;
  if (transaction_state() != TxnState::Ended) {
    const size_t n = txn_.depth() - 1;
    if (metadata_.read_only()) return TimeSeriesError::read_only_store();
    bool done = false;
    Status rolled = catch_alloc_failure("cannot roll back the transaction level", [&]() -> Status {
      // Everything that allocates comes before the rollback: from it on, nothing fails.
      const Mark mark = txn_.marks.back();
      FileObjects tails;
      if (n > 0) {
        tails.data.assign(txn_.written.data.begin() + static_cast<ptrdiff_t>(mark.data), txn_.written.data.end());
        tails.axes.assign(txn_.written.axes.begin() + static_cast<ptrdiff_t>(mark.axes), txn_.written.axes.end());
      }
      const std::string name = level_name(n);
      VELLUMAR_RETURN_IF_ERROR(conn.execute_batch("ROLLBACK TO " + name + "; RELEASE " + name + ";"));
      done = true;
      invalidate_shared_sets();
      txn_.marks.pop_back();
      if (n == 0) {
        tails = std::move(txn_.written);
        txn_ = OpenTxn{};
      } else {
        txn_.written.data.resize(mark.data);
        txn_.written.axes.resize(mark.axes);
      }
      unwind_written(tails);
      return {};
    });
    if (done) {
      if (transaction_state() == TxnState::Ended) return stale();
      best_effort([&] {
        VELLUMAR_EVENT(Level::Debug, kLogTarget, "transaction rolled back", {"level", static_cast<uint64_t>(n)});
      });
      return {};
    }
    // The level could not be undone alone (the release of the outermost level writes, and a
    // full disk refuses it; or there was no memory to begin). Left open, the level would take
    // the next writes into a transaction the caller believes ended; the whole transaction ends
    // instead.
    level_failed = std::move(rolled).error();
  }
  // SQLite rolled the transaction back by itself, or it is ended here.
  const size_t depth = txn_.depth();
  if (!level_failed || depth == 1) return discard_transaction(level_failed);
  // Undoing the outermost level was what was asked; undoing the levels around an inner one was
  // not. Those levels stay open, as their callers believe, but hold nothing: every write is
  // refused as stale until the outermost level is rolled back, which settles the transaction.
  (void)discard_transaction(level_failed, depth - 1);
  return catch_alloc_failure_as([&] { return out_of_memory({}); }, [&]() -> Status {
    std::string text = "could not roll back the innermost transaction level (" + cause_text(*level_failed) +
                       "), so the whole transaction was rolled back and nothing it did remains; the enclosing levels "
                       "take no writes until the outermost one is rolled back";
    if (is_out_of_memory(*level_failed)) return out_of_memory(std::move(text));
    return TimeSeriesError::sqlite(level_failed->code(), std::move(text));
  });
}

// A held level ended by the end of an enclosing one is settled here, by its holder: a clean end
// is told what became of it, an end by an exception (which meant to roll it back) is not.
// Otherwise the held levels inside this one that its end ends are noted for their holders, who
// still run; room for them is made before anything changes.
Status Engine::end_transaction_level(TransactionLevel level, bool commit,
                                     std::optional<TimeSeriesError>* rollback_failed) {
  if (auto it = std::find(ended_under_.begin(), ended_under_.end(), level.number);
      level.number != 0 && it != ended_under_.end()) {
    ended_under_.erase(it);
    if (commit) return ended_by_enclosing();
    return {};
  }
  const size_t depth = open_depth(level);
  std::vector<uint64_t> inside;
  for (size_t i = depth; depth > 0 && i < txn_.marks.size(); ++i) {
    if (txn_.marks[i].held) inside.push_back(txn_.marks[i].level);
  }
  ended_under_.reserve(ended_under_.size() + inside.size());
  Status ended = end_level(level, commit, !inside.empty(), rollback_failed);
  for (uint64_t n : inside) {
    if (!transaction_level_open(TransactionLevel{n})) ended_under_.push_back(n);
  }
  return ended;
}

void Engine::forget_transaction_levels(std::span<const TransactionLevel> levels) noexcept {
  for (const TransactionLevel& level : levels) {
    std::erase(ended_under_, level.number);
  }
}

// The level is found by its number alone: a level that is gone stays gone, whatever was begun
// since at its depth. `blocks_inside`: held levels are open inside this one.
Status Engine::end_level(TransactionLevel level, bool commit, bool blocks_inside,
                         std::optional<TimeSeriesError>* rollback_failed) {
  const auto ours = [&] { return transaction_level_open(level); };
  if (!txn_.open()) return none_open();
  const size_t depth = open_depth(level);
  if (depth == 0) return level_gone();
  // Levels begun inside this one and never ended are rolled back: the end of a level never
  // commits work that was not finished.
  const bool left_open = txn_.depth() > depth;
  while (ours() && txn_.depth() > depth && transaction_state() != TxnState::Ended) {
    if (!rollback_transaction().ok() && transaction_state() != TxnState::Ended) break;
  }
  if (!ours()) return level_gone();
  if (transaction_state() == TxnState::Ended) {
    // The whole transaction was rolled back under this level: the level ends here, and the
    // outermost one settles the transaction.
    if (depth == 1) (void)discard_transaction(std::nullopt);
    else txn_.marks.resize(depth - 1);
    if (!commit) return {};
    return TimeSeriesError::invalid_parameter(
        depth == 1 ? kEndedMessage
                   : std::string(kEndedMessage) + "; the enclosing levels take no writes until the outermost "
                                                  "one ends");
  }
  if (txn_.depth() > depth) return rollback_transaction();  // refused (a read-only store)
  if (!left_open && !commit) return rollback_transaction();
  if (!left_open) {
    Status committed = commit_innermost();
    if (committed.ok() || !ours()) return committed;
    return roll_back_uncommitted(level, std::move(committed).error(), rollback_failed);
  }
  VELLUMAR_RETURN_IF_ERROR(rollback_transaction());
  if (!commit) return {};
  std::string text =
      "transaction levels begun inside this level were still open at its end; they were rolled back, and so was "
      "this level";
  if (blocks_inside) {
    text += ". Among them were transaction blocks entered after this one and not yet left (as when two generators "
            "or callbacks each run a block on one store): writes are refused until each of them is left";
  }
  return TimeSeriesError::invalid_parameter(std::move(text));
}

// A commit may keep its level open for another try (the disk full, memory short, the catalogue
// locked); a level that ends with its holder must not outlive it, or the holder's later writes
// would go into a transaction nobody commits. A failed rollback ends the whole transaction (see
// rollback_transaction), so no level of this one is left open to take them either way.
Status Engine::roll_back_uncommitted(TransactionLevel level, TimeSeriesError failure,
                                     std::optional<TimeSeriesError>* rollback_failed) {
  const bool outermost = open_depth(level) == 1;
  Status rolled = end_level(level, false, false, nullptr);
  if (!rolled.ok()) {
    if (rollback_failed != nullptr) *rollback_failed = std::move(rolled).error();
    return failure;
  }
  if (outermost) return with_clause(std::move(failure), "; the transaction was rolled back, and nothing it did remains");
  if (transaction_state() == TxnState::Ended) {
    return with_clause(std::move(failure),
                       "; the whole transaction was rolled back, and nothing it did remains; the enclosing levels take "
                       "no writes until the outermost one ends");
  }
  return with_clause(std::move(failure),
                     "; this transaction level was rolled back, and nothing it did remains (the enclosing levels keep "
                     "what they did)");
}

bool Engine::transaction_ended() { return transaction_state() == TxnState::Ended; }

void Engine::unwind_written(const FileObjects& objects) {
  // Pending arrays leave the buffer whatever else fails: one left there outside a transaction
  // would pass for an array the file holds.
  FileObjects remaining;
  const bool listed = best_effort([&] {
    remaining.data.reserve(objects.data.size());
    remaining.axes = objects.axes;
  });
  for (const ContentHash& h : objects.data) {
    if (!write_buffer_.remove(h) && listed) remaining.data.push_back(h);
  }
  if (!listed) return;
  best_effort([&] {
    // Content is shared: another row may hold the same array or time axis.
    Result<FileObjects> garbage = unreferenced(metadata_, remaining);
    if (!garbage.ok()) {
      VELLUMAR_EVENT(Level::Warn, kLogTarget,
                     "could not decide which of a rolled-back transaction's writes to remove; left in the file for "
                     "compaction",
                     {"error", garbage.error().message()});
      return;
    }
    remove_writes(*garbage);
  });
}

void Engine::remove_writes(const FileObjects& objects) {
  // Pending arrays leave the buffer first, without an allocation that could keep them there.
  size_t in_file = 0;
  for (const ContentHash& h : objects.data) {
    if (!write_buffer_.remove(h)) ++in_file;
  }
  best_effort([&] {
    uint64_t failed = 0;
    // One call for all arrays, so that the backend rewrites each packed dataset once; the ones
    // that were pending are not in the file, and the backend passes over them.
    if (in_file > 0) {
      Status removed = backend_->remove_arrays(objects.data);
      if (!removed.ok()) {
        VELLUMAR_EVENT(Level::Warn, kLogTarget, "could not remove unreferenced arrays from the array file",
                       {"error", removed.error().message()});
      }
    }
    for (const ContentHash& h : objects.axes) {
      if (!backend_->remove_timestamps(h).ok()) ++failed;
    }
    if (failed > 0) {
      VELLUMAR_EVENT(Level::Warn, kLogTarget, "could not remove unreferenced objects from the array file",
                     {"failed", failed});
    }
    // The removal becomes the array file's committed state; until then a crash would only bring
    // the unreferenced objects back.
    if (in_file > 0 || !objects.axes.empty()) {
      if (Status flushed = backend_->flush(); !flushed.ok()) {
        VELLUMAR_EVENT(Level::Warn, kLogTarget, "could not flush the array file after removing unreferenced objects",
                       {"error", flushed.error().message()});
      }
    }
  });
}

}  // namespace vellumar::store
