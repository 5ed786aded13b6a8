// OpenTxn: a store's open transaction levels and what they did to the array file: the objects
// written (removed again by a rollback) and the objects freed (deleted only after the outermost
// commit), plus the feature-set cache shared by every row insert of the transaction.
#pragma once

#include <cstdint>
#include <vector>

#include "metadata/rows.h"
#include "vellumar/error.h"
#include "vellumar/hash.h"

namespace vellumar::store {

// Content hashes of arrays (`data`) and time axes (`axes`) in the order they were recorded.
// Duplicates are allowed; everything that consumes a FileObjects tolerates them.
struct FileObjects {
  std::vector<ContentHash> data;
  std::vector<ContentHash> axes;

  bool empty() const { return data.empty() && axes.empty(); }
  // Moves other's hashes to the end of the matching lists. Allocates nothing once
  // `reserve_for(other)` succeeded.
  void append(FileObjects&& other);
  // Makes room for appending `more`, so that a change already committed elsewhere can be
  // recorded here without running out of memory.
  Status reserve_for(const FileObjects& more);
};

// Where a transaction level began: the lengths of `written.data` and `written.axes` then; the
// level's number, which the handle gives no other level before or after it, so that a level
// ended and another begun at the same depth are told apart; and whether a caller holds it by that
// number (a transaction block, which ends exactly that level at its exit).
struct Mark {
  uint64_t data = 0;
  uint64_t axes = 0;
  uint64_t level = 0;
  bool held = false;
};

// What an open transaction is, as the facts show it at the moment they are read
// (Engine::transaction_state).
enum class TxnState {
  None,        // no level is open
  Whole,       // the catalogue holds its changes, the array file or the buffer what it wrote there
  Ended,       // levels are open but SQLite rolled its changes back, or the store ended it whole
  LostWrites,  // the array file was rolled back to its last flush and took some of its writes
};

// Default value: no transaction open.
struct OpenTxn {
  std::vector<Mark> marks;  // innermost level last; the depth is its size
  FileObjects written;      // written to the buffer or the backend inside the transaction
  FileObjects removed;      // freed by removals inside the transaction and left in place
  metadata::SharedSetCache shared_sets;
  // The backend's rollback count when the transaction began: a rollback since took what the
  // transaction had written to the array file with it.
  uint64_t backend_rollbacks = 0;
  // The catalogue connection's count of changed rows when the transaction began: once it moved,
  // the catalogue must hold a write transaction, or SQLite rolled the changes back.
  int64_t catalog_changes = 0;

  size_t depth() const { return marks.size(); }
  bool open() const { return !marks.empty(); }
};

}  // namespace vellumar::store
