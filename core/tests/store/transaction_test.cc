// Nested transactions: what commits, what rolls back, what the array file keeps, the stale
// state SQLite leaves behind, and the write-buffer budget.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/engine.h"
#include "store_files.h"
#include "support/temp_dir.h"
#include "vellumar/log/subscriber.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using files_test::none;
using files_test::put_series;
using files_test::read_all;
using files_test::values_of;
using test_support::TempDir;

const std::string kStale =
    "invalid parameter: the open transaction was rolled back by SQLite after a failed statement, so nothing it did "
    "remains; call rollback_transaction to discard it before writing again";

// Captures the store's log lines for one test.
class LogCapture {
 public:
  LogCapture()
      : subscriber_(log::parse_filter("vellumar_core::store=debug").value(),
                    log::SubscriberOptions{false, [this](std::string_view l) { lines_.emplace_back(l); }}),
        scope_(subscriber_) {}
  bool has(const std::string& text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  std::vector<std::string> lines_;
  log::Subscriber subscriber_;
  log::ScopedSubscriber scope_;
};

ContentHash hash_of(double seed) { return array_hash(values_of(seed)); }

Status level_status(const Result<TransactionLevel>& r) { return r.ok() ? Status() : Status(r.error()); }

bool in_file(Store& s, double seed) { return engine_of(s).backend().contains(hash_of(seed)).value_or(false); }

// The same checks on an in-memory store and on a file store.
class TransactionTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto s = GetParam() ? Store::create_with_catalog(dir_.file("t.h5"), false, none(), CatalogMode::Attached)
                        : Store::create_with_catalog(std::nullopt, true, none(), CatalogMode::Memory);
    VELLUMAR_ASSERT_OK(s);
    store_.emplace(std::move(s).value());
  }
  Store& s() { return *store_; }
  // Deletes a series' row as removal does, recording its array as freed inside the transaction.
  void remove_row(const std::string& name, double seed) {
    const metadata::SqlValue p[] = {metadata::SqlValue(name)};
    VELLUMAR_ASSERT_OK(engine_of(s()).metadata().connection().execute("DELETE FROM time_series_associations WHERE name = ?1", p));
    engine_of(s()).txn().removed.data.push_back(hash_of(seed));
  }

  TempDir dir_{"e1-txn"};
  std::optional<Store> store_;
};

TEST_P(TransactionTest, RollbackRemovesRowsAndArraysButNotSharedOnes) {
  VELLUMAR_ASSERT_OK(put_series(s(), "shared", 1));
  VELLUMAR_ASSERT_OK(s().begin_transaction());
  EXPECT_TRUE(s().in_transaction());
  VELLUMAR_ASSERT_OK(put_series(s(), "a", 2));
  VELLUMAR_ASSERT_OK(put_series(s(), "b", 3));
  VELLUMAR_ASSERT_OK(s().set_write_buffer_bytes(1));  // pushes the buffered arrays into the file
  EXPECT_TRUE(in_file(s(), 2));
  VELLUMAR_ASSERT_OK(put_series(s(), "same content", 1));
  VELLUMAR_ASSERT_OK(put_series(s(), "c", 4));
  VELLUMAR_ASSERT_OK(s().rollback_transaction());
  EXPECT_FALSE(s().in_transaction());
  EXPECT_EQ(read_all(s()), (std::map<std::string, double>{{"shared", 1}}));
  EXPECT_TRUE(in_file(s(), 1));
  EXPECT_FALSE(in_file(s(), 2));
  EXPECT_FALSE(in_file(s(), 3));
  EXPECT_FALSE(in_file(s(), 4));
  EXPECT_TRUE(engine_of(s()).write_buffer().empty());
}

TEST_P(TransactionTest, InnerCommitBelongsToTheOuterLevel) {
  VELLUMAR_ASSERT_OK(s().begin_transaction());
  VELLUMAR_ASSERT_OK(put_series(s(), "a", 1));
  VELLUMAR_ASSERT_OK(s().begin_transaction());
  VELLUMAR_ASSERT_OK(put_series(s(), "b", 2));
  VELLUMAR_ASSERT_OK(s().commit_transaction());
  EXPECT_TRUE(s().in_transaction());
  VELLUMAR_ASSERT_OK(s().rollback_transaction());
  EXPECT_TRUE(read_all(s()).empty());
  EXPECT_FALSE(in_file(s(), 1));
  EXPECT_FALSE(in_file(s(), 2));
}

TEST_P(TransactionTest, InnerRollbackKeepsTheOuterLevel) {
  VELLUMAR_ASSERT_OK(s().begin_transaction());
  VELLUMAR_ASSERT_OK(put_series(s(), "a", 1));
  VELLUMAR_ASSERT_OK(s().begin_transaction());
  VELLUMAR_ASSERT_OK(put_series(s(), "b", 2));
  VELLUMAR_ASSERT_OK(s().rollback_transaction());
  VELLUMAR_ASSERT_OK(put_series(s(), "c", 3));
  VELLUMAR_ASSERT_OK(s().commit_transaction());
  EXPECT_EQ(read_all(s()), (std::map<std::string, double>{{"a", 1}, {"c", 3}}));
  EXPECT_TRUE(in_file(s(), 1));
  EXPECT_FALSE(in_file(s(), 2));
  EXPECT_TRUE(in_file(s(), 3));
  EXPECT_TRUE(engine_of(s()).write_buffer().empty());
}

TEST_P(TransactionTest, FreedArraysWaitForTheOutermostCommit) {
  VELLUMAR_ASSERT_OK(put_series(s(), "a", 1));
  VELLUMAR_ASSERT_OK(put_series(s(), "b", 2));
  // Removed and rolled back: the row is back and its array was never deleted.
  VELLUMAR_ASSERT_OK(s().begin_transaction());
  remove_row("a", 1);
  VELLUMAR_ASSERT_OK(s().rollback_transaction());
  EXPECT_EQ(read_all(s()).size(), 2u);
  // Removed, then added again with the same values: the commit finds it referenced.
  VELLUMAR_ASSERT_OK(s().begin_transaction());
  remove_row("a", 1);
  VELLUMAR_ASSERT_OK(put_series(s(), "a again", 1));
  VELLUMAR_ASSERT_OK(s().commit_transaction());
  EXPECT_TRUE(in_file(s(), 1));
  // Removed for good: deleted after the commit.
  VELLUMAR_ASSERT_OK(s().begin_transaction());
  remove_row("b", 2);
  EXPECT_TRUE(in_file(s(), 2));
  VELLUMAR_ASSERT_OK(s().commit_transaction());
  EXPECT_FALSE(in_file(s(), 2));
  EXPECT_EQ(read_all(s()), (std::map<std::string, double>{{"a again", 1}}));
}

TEST_P(TransactionTest, AnArrayAddedAndFreedInOneTransactionNeverReachesTheFile) {
  LogCapture log;
  VELLUMAR_ASSERT_OK(s().begin_transaction());
  VELLUMAR_ASSERT_OK(put_series(s(), "brief", 5));
  remove_row("brief", 5);
  VELLUMAR_ASSERT_OK(s().commit_transaction());
  EXPECT_FALSE(in_file(s(), 5));
  EXPECT_TRUE(engine_of(s()).write_buffer().empty());
  EXPECT_TRUE(log.has("transaction committed freed=1 axes_freed=0")) << log.all();
}

TEST_P(TransactionTest, WithoutATransaction) {
  for (Status st : {s().commit_transaction(), s().rollback_transaction()}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "invalid parameter: no transaction is open on this store");
  }
}

TEST_P(TransactionTest, StaleTransactionIsRefusedUntilRolledBack) {
  auto& conn = engine_of(s()).metadata().connection();
  VELLUMAR_ASSERT_OK(conn.execute_batch("CREATE TEMP TABLE boom(x); CREATE TEMP TRIGGER boom_t BEFORE INSERT ON boom "
                                        "BEGIN SELECT RAISE(ROLLBACK, 'boom'); END;"));
  VELLUMAR_ASSERT_OK(put_series(s(), "kept", 1));
  VELLUMAR_ASSERT_OK(s().begin_transaction());
  VELLUMAR_ASSERT_OK(put_series(s(), "a", 2));
  VELLUMAR_ASSERT_OK(s().begin_transaction());
  VELLUMAR_ASSERT_OK(put_series(s(), "b", 3));
  VELLUMAR_ASSERT_OK(s().set_write_buffer_bytes(1));
  VELLUMAR_ASSERT_OK(put_series(s(), "c", 4));
  ASSERT_FALSE(conn.execute("INSERT INTO boom VALUES (1)").ok());  // SQLite ends the transaction

  for (Status st : {s().begin_transaction(), s().commit_transaction(), put_series(s(), "d", 6)}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), kStale);
  }
  LogCapture log;
  VELLUMAR_ASSERT_OK(s().rollback_transaction());
  EXPECT_TRUE(log.has("transaction had been rolled back by SQLite; discarding it levels=2")) << log.all();
  EXPECT_FALSE(s().in_transaction());
  EXPECT_EQ(read_all(s()), (std::map<std::string, double>{{"kept", 1}}));
  for (double seed : {2.0, 3.0, 4.0}) EXPECT_FALSE(in_file(s(), seed)) << seed;
  EXPECT_TRUE(engine_of(s()).write_buffer().empty());
  VELLUMAR_ASSERT_OK(s().begin_transaction());
  VELLUMAR_ASSERT_OK(s().commit_transaction());
}

// A level's end settles that level: levels begun inside it and left open are rolled back with
// it, never committed by it, and the enclosing level stays open.
TEST_P(TransactionTest, ALevelEndsItselfAndWhatWasLeftOpenInsideIt) {
  VELLUMAR_ASSERT_OK(put_series(s(), "before", 1));
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    auto outer = s().begin_transaction_level();
    VELLUMAR_ASSERT_OK(outer);
    VELLUMAR_ASSERT_OK(put_series(s(), "a", 2));
    auto level = s().begin_transaction_level();
    VELLUMAR_ASSERT_OK(level);
    VELLUMAR_ASSERT_OK(put_series(s(), "b", 3));
    VELLUMAR_ASSERT_OK(s().begin_transaction());  // never ended
    VELLUMAR_ASSERT_OK(put_series(s(), "c", 4));
    const Status ended = s().end_transaction_level(*level, commit);
    EXPECT_EQ(ended.ok(), !commit) << (ended.ok() ? "" : ended.error().message());
    EXPECT_TRUE(s().in_transaction());
    VELLUMAR_ASSERT_OK(s().end_transaction_level(*outer, true));
    EXPECT_FALSE(s().in_transaction());
    EXPECT_EQ(read_all(s()), (std::map<std::string, double>{{"a", 2}, {"before", 1}}));
    VELLUMAR_ASSERT_OK(s().remove_by_filter(ListFilter{.name = "a"}));
    // The level is gone: its end is refused and ends nothing else.
    VELLUMAR_ASSERT_OK(s().begin_transaction());
    const Status again = s().end_transaction_level(*level, commit);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().text().find("already ended"), std::string::npos) << again.error().message();
    EXPECT_TRUE(s().in_transaction());
    VELLUMAR_ASSERT_OK(s().rollback_transaction());
  }
}

// A level that the caller ended by hand stays ended when another is begun at its depth: its end
// is refused and leaves the new level and the enclosing one as the caller left them.
TEST_P(TransactionTest, ALevelEndedByHandIsToldApartFromOneBegunAtItsDepth) {
  struct Case {
    size_t depth;         // of the level ended by hand
    bool hand_commits;    // the caller ends it by commit_transaction, else by rollback_transaction
    bool end_commits;     // the level's own end then commits, else rolls back
  };
  for (const Case c : {Case{1, true, true}, Case{1, false, false}, Case{2, true, true}, Case{2, true, false},
                       Case{2, false, true}, Case{2, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "depth " << c.depth << (c.hand_commits ? ", committed" : ", rolled back")
                                      << " by hand, then " << (c.end_commits ? "committed" : "rolled back"));
    std::optional<TransactionLevel> outer;
    if (c.depth == 2) {
      outer = s().begin_transaction_level().value();
      VELLUMAR_ASSERT_OK(put_series(s(), "outer", 1));
    }
    const Result<TransactionLevel> level = s().begin_transaction_level();
    VELLUMAR_ASSERT_OK(level);
    VELLUMAR_ASSERT_OK(put_series(s(), "ended", 2));
    VELLUMAR_ASSERT_OK(c.hand_commits ? s().commit_transaction() : s().rollback_transaction());
    const Result<TransactionLevel> again = s().begin_transaction_level();
    VELLUMAR_ASSERT_OK(again);
    VELLUMAR_ASSERT_OK(put_series(s(), "again", 3));

    EXPECT_FALSE(s().transaction_level_open(*level));
    const Status ended = s().end_transaction_level(*level, c.end_commits);
    ASSERT_FALSE(ended.ok());
    EXPECT_NE(ended.error().text().find("already ended"), std::string::npos) << ended.error().message();
    // Both levels the caller holds are open: ending the new one leaves the enclosing one.
    EXPECT_TRUE(s().transaction_level_open(*again));
    if (outer) {
      EXPECT_TRUE(s().transaction_level_open(*outer));
    }
    VELLUMAR_ASSERT_OK(s().end_transaction_level(*again, true));
    EXPECT_EQ(s().in_transaction(), c.depth == 2);
    if (outer) {
      VELLUMAR_ASSERT_OK(s().end_transaction_level(*outer, true));
    }
    EXPECT_FALSE(s().in_transaction());

    std::map<std::string, double> expected{{"again", 3}};
    if (c.depth == 2) expected["outer"] = 1;
    if (c.hand_commits) expected["ended"] = 2;
    EXPECT_EQ(read_all(s()), expected);
    for (const char* name : {"outer", "ended", "again"}) {
      VELLUMAR_ASSERT_OK(s().remove_by_filter(ListFilter{.name = name}));
    }
  }
}

// An inner level that cannot be undone alone ends the whole transaction. The enclosing levels
// stay open holding nothing: every write is refused until the outermost level ends, whose
// commit is refused too; each level's end ends its own level only.
TEST_P(TransactionTest, AWholeTransactionEndedUnderOpenLevelsRefusesWritesUntilTheOutermostEnds) {
  for (const bool explicit_rollback : {false, true}) {
    SCOPED_TRACE(explicit_rollback ? "explicit rollback" : "levels ended");
    auto outer = s().begin_transaction_level();
    VELLUMAR_ASSERT_OK(outer);
    VELLUMAR_ASSERT_OK(put_series(s(), "a", 1));
    auto middle = s().begin_transaction_level();
    VELLUMAR_ASSERT_OK(middle);
    VELLUMAR_ASSERT_OK(put_series(s(), "b", 2));
    auto inner = s().begin_transaction_level();
    VELLUMAR_ASSERT_OK(inner);
    // The inner level's savepoint is gone from under it, so that it cannot be rolled back alone.
    VELLUMAR_ASSERT_OK(engine_of(s()).metadata().connection().execute_batch("RELEASE vellumar_txn_2;"));
    const Status rolled = s().end_transaction_level(*inner, false);
    ASSERT_FALSE(rolled.ok());
    EXPECT_NE(rolled.error().text().find("nothing it did remains"), std::string::npos) << rolled.error().message();
    EXPECT_TRUE(s().in_transaction());
    EXPECT_TRUE(s().transaction_ended());
    EXPECT_EQ(put_series(s(), "c", 3).error().message(), kStale);
    EXPECT_EQ(s().begin_transaction().error().message(), kStale);
    EXPECT_EQ(s().commit_transaction().error().message(), kStale);
    if (explicit_rollback) {
      VELLUMAR_ASSERT_OK(s().rollback_transaction());
    } else {
      const Status middle_end = s().end_transaction_level(*middle, true);
      ASSERT_FALSE(middle_end.ok());
      EXPECT_TRUE(s().in_transaction());
      EXPECT_EQ(put_series(s(), "c", 3).error().message(), kStale);
      const Status outer_end = s().end_transaction_level(*outer, true);
      ASSERT_FALSE(outer_end.ok());
      EXPECT_NE(outer_end.error().text().find("nothing it did remains"), std::string::npos);
    }
    EXPECT_FALSE(s().in_transaction());
    EXPECT_TRUE(read_all(s()).empty());
    VELLUMAR_ASSERT_OK(put_series(s(), "after", 4));
    EXPECT_EQ(read_all(s()), (std::map<std::string, double>{{"after", 4}}));
    VELLUMAR_ASSERT_OK(s().remove_by_filter(ListFilter{.name = "after"}));
  }
}

// Held levels left in the wrong order (two generators each running a block: a begins, b begins,
// a ends while b runs): a's end rolls back b's level with its own, and b's holder, which still
// runs, believes its level open. Until it ends that level (or is gone), every write and begin is
// refused, so that none of its writes is committed outside its transaction; a commit settles
// only what the open levels hold and is not refused. b's clean end says its level was ended by
// the enclosing end; an end by an exception says nothing.
TEST_P(TransactionTest, ALevelTheEndOfAnEnclosingOneEndedRefusesWritesUntilItsHolderEndsIt) {
  const std::string running = "a transaction block is still running whose level was ended by the exit of a block";
  const std::string told = "the transaction level this block began was ended by the exit of a block that enclosed it";
  enum class Holder { Commits, RollsBack, IsGone };
  for (const bool inside_explicit : {false, true}) {
    for (const bool a_commits : {true, false}) {
      for (const Holder holder : {Holder::Commits, Holder::RollsBack, Holder::IsGone}) {
        SCOPED_TRACE(::testing::Message() << (inside_explicit ? "inside an explicit level, " : "")
                                          << (a_commits ? "a commits, " : "a rolls back, ") << "b "
                                          << static_cast<int>(holder));
        std::map<std::string, double> kept = read_all(s());
        if (inside_explicit) {
          VELLUMAR_ASSERT_OK(s().begin_transaction());
          VELLUMAR_ASSERT_OK(put_series(s(), "o", 1));
          kept["o"] = 1;
        }
        const Result<TransactionLevel> a = s().begin_transaction_level();
        VELLUMAR_ASSERT_OK(a);
        VELLUMAR_ASSERT_OK(put_series(s(), "a", 2));
        const Result<TransactionLevel> b = s().begin_transaction_level();
        VELLUMAR_ASSERT_OK(b);
        VELLUMAR_ASSERT_OK(put_series(s(), "b", 3));

        const Status a_end = s().end_transaction_level(*a, a_commits);
        EXPECT_EQ(a_end.ok(), !a_commits);
        if (a_commits) {
          EXPECT_NE(a_end.error().text().find("transaction blocks entered after this one and not yet left"),
                    std::string::npos)
              << a_end.error().message();
        }
        EXPECT_EQ(s().in_transaction(), inside_explicit);
        EXPECT_FALSE(s().transaction_level_open(*b));
        for (const Status& refused : {put_series(s(), "b again", 4), s().begin_transaction(),
                                      level_status(s().begin_transaction_level())}) {
          ASSERT_FALSE(refused.ok());
          EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidParameter);
          EXPECT_EQ(refused.error().text().rfind(running, 0), 0u) << refused.error().message();
        }
        if (inside_explicit) {
          VELLUMAR_ASSERT_OK(s().commit_transaction());  // o's level, none of b's
        }
        EXPECT_EQ(s().commit_transaction().error().text(), "no transaction is open on this store");
        EXPECT_EQ(read_all(s()), kept);

        switch (holder) {
          case Holder::Commits: {
            const Status b_end = s().end_transaction_level(*b, true);
            ASSERT_FALSE(b_end.ok());
            EXPECT_EQ(b_end.error().text().rfind(told, 0), 0u) << b_end.error().message();
            EXPECT_NE(b_end.error().text().find("nothing this block wrote remains"), std::string::npos);
            break;
          }
          case Holder::RollsBack: VELLUMAR_ASSERT_OK(s().end_transaction_level(*b, false)); break;
          case Holder::IsGone: s().forget_transaction_levels(std::vector<TransactionLevel>{*b}); break;
        }
        VELLUMAR_ASSERT_OK(put_series(s(), "after", 5));
        kept["after"] = 5;
        EXPECT_EQ(read_all(s()), kept);
        VELLUMAR_ASSERT_OK(s().remove_by_filter(ListFilter{}));
      }
    }
  }
}

TEST_P(TransactionTest, CommittedTransactionIsDurable) {
  VELLUMAR_ASSERT_OK(s().begin_transaction());
  VELLUMAR_ASSERT_OK(put_series(s(), "a", 1));
  VELLUMAR_ASSERT_OK(put_series(s(), "b", 2));
  EXPECT_FALSE(in_file(s(), 1));  // waiting in the buffer
  VELLUMAR_ASSERT_OK(s().commit_transaction());
  EXPECT_TRUE(in_file(s(), 1));
  if (!GetParam()) return;
  store_.reset();
  auto again = Store::open_with_catalog(dir_.file("t.h5"), true, CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(again);
  EXPECT_EQ(read_all(*again), (std::map<std::string, double>{{"a", 1}, {"b", 2}}));
}

TEST_P(TransactionTest, WriteBufferBudget) {
  Status st = s().set_write_buffer_bytes(0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid parameter: write_buffer_bytes must be greater than zero");
  EXPECT_EQ(s().write_buffer_bytes(), 134'217'728u);
  VELLUMAR_ASSERT_OK(s().begin_transaction());
  VELLUMAR_ASSERT_OK(put_series(s(), "a", 1));
  EXPECT_EQ(engine_of(s()).write_buffer().size(), 1u);
  VELLUMAR_ASSERT_OK(s().set_write_buffer_bytes(4096));  // still fits
  EXPECT_EQ(engine_of(s()).write_buffer().size(), 1u);
  VELLUMAR_ASSERT_OK(s().set_write_buffer_bytes(8));
  EXPECT_EQ(s().write_buffer_bytes(), 8u);
  EXPECT_TRUE(engine_of(s()).write_buffer().empty());
  EXPECT_TRUE(in_file(s(), 1));
  VELLUMAR_ASSERT_OK(s().commit_transaction());
}

INSTANTIATE_TEST_SUITE_P(Stores, TransactionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

}  // namespace
}  // namespace vellumar::store
