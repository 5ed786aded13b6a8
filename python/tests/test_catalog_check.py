"""A catalogue is outside input: every open checks it whole before trusting it, a listing refuses a
row whose feature set is gone or whose periods no add writes, a read compares a row's whole shape
with its array, and compaction checks every row it keeps before it deletes anything. Each crafted catalogue under both
compressions."""
import datetime as dt
import os
import sqlite3

import numpy as np
import pytest

import vellumar
from vellumar import NonSequentialTimeSeries, OwnerCategory, SingleTimeSeries, Store

START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
H = dt.timedelta(hours=1)
C = OwnerCategory.Component
COMPRESSIONS = ["deflate", "none"]


def single(k, shape=(24,), name="load"):
    return SingleTimeSeries(START, "PT1H", np.arange(np.prod(shape), dtype=np.float64).reshape(shape) + k, name)


def irregular(k):
    return NonSequentialTimeSeries([START + k * H, START + (k + 2) * H], np.array([1.0, 2.0]) + k, "x")


def make_store(path, compression):
    """Seven single series on owners 1..7 (owner 1 with features), one irregular series on owner 8,
    and a (24, 2, 2) and a (24, 3) series on owners 9 and 10."""
    with Store.create(path, compression=compression) as s:
        for k in range(1, 8):
            s.add_time_series(k, "Bus", C, single(k), features={"scenario": "high"} if k == 1 else None)
        s.add_time_series(8, "Bus", C, irregular(8))
        s.add_time_series(9, "Bus", C, single(9, (24, 2, 2), "cube"))
        s.add_time_series(10, "Bus", C, single(10, (24, 3), "wide"))


def run_sql(path, sql):
    conn = sqlite3.connect(path + ".sqlite")
    try:
        conn.executescript(sql)
        conn.commit()
    finally:
        conn.close()


def schema_sql(path, kind, name):
    conn = sqlite3.connect(path + ".sqlite")
    try:
        (sql,) = conn.execute("SELECT sql FROM sqlite_master WHERE type = ? AND name = ?", (kind, name)).fetchone()
    finally:
        conn.close()
    return sql


def snapshot(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


# Catalogues holding what no store makes, or lacking what it makes.
HOSTILE = {
    "trigger deleting other rows": "CREATE TRIGGER keep_one AFTER INSERT ON time_series_associations "
                                   "BEGIN DELETE FROM time_series_associations WHERE id != NEW.id; END;",
    "trigger rewriting the stamp": "CREATE TRIGGER restamp AFTER UPDATE ON time_series_associations "
                                   "BEGIN UPDATE catalog_identity SET generation = 'x'; END;",
    "trigger emptying feature sets": "CREATE TRIGGER strip AFTER INSERT ON time_series_associations "
                                     "BEGIN DELETE FROM feature_sets; END;",
    "extra table": "CREATE TABLE notes (x TEXT);",
    "extra view": "CREATE VIEW everything AS SELECT * FROM time_series_associations;",
    # SQLite keeps trigger names apart from the others; each store object is made again after the
    # trigger, as a writable open makes the view, so that it comes later in the schema table.
    "trigger named like the view": lambda path: run_sql(path, (
        "CREATE TRIGGER time_series_readable AFTER INSERT ON time_series_associations "
        "BEGIN DELETE FROM time_series_associations WHERE id != NEW.id; END; "
        "DROP VIEW time_series_readable; " + schema_sql(path, "view", "time_series_readable") + ";")),
    "trigger named like an index": lambda path: run_sql(path, (
        "CREATE TRIGGER idx_owner AFTER INSERT ON time_series_associations "
        "BEGIN DELETE FROM feature_sets; END; "
        "DROP INDEX idx_owner; " + schema_sql(path, "index", "idx_owner") + ";")),
    "changed index": "DROP INDEX idx_owner; CREATE INDEX idx_owner ON time_series_associations (owner_id);",
    "extra column": "ALTER TABLE time_series_associations ADD COLUMN extra TEXT;",
    "no supplemental_attribute_associations": "DROP TABLE supplemental_attribute_associations;",
    "no parent_child_associations": "DROP TABLE parent_child_associations;",
    "no store_attributes": "DROP TABLE store_attributes;",
    "no index": "DROP INDEX idx_owner;",
    "another view in place of the view": "DROP VIEW time_series_readable; "
                                          "CREATE VIEW time_series_readable AS SELECT 1;",
    "a store index in a non-unique form": (
        "DROP INDEX uq_ts_assoc_coalesced; CREATE INDEX uq_ts_assoc_coalesced ON time_series_associations "
        "(owner_id, owner_category, time_series_type, name, COALESCE(resolution, ''), COALESCE(interval, ''), "
        "features_hash);"),
    # An index the store does not make, on something that is no table of the store's.
    "index on a table of its own": "CREATE TABLE notes (x TEXT); CREATE INDEX notes_x ON notes (x);",
}

KEEP_ONE = "DELETE FROM time_series_associations WHERE id != NEW.id;"
RESTAMP = "UPDATE catalog_identity SET generation = '00000000000000000000000000000000';"


def through_schema_table(path, sql, params=()):
    """Changes the schema table itself, as PRAGMA writable_schema lets SQLite's shell do: objects
    that no statement can make."""
    conn = sqlite3.connect(path + ".sqlite")
    try:
        conn.execute("PRAGMA writable_schema=ON")
        conn.execute(sql, params)
        conn.commit()
        conn.execute("PRAGMA writable_schema=OFF")
    finally:
        conn.close()


def put_object(kind, name, sql):
    return lambda path: through_schema_table(
        path, "INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) VALUES (?, ?, ?, 0, ?)",
        (kind, name, "time_series_associations" if kind == "trigger" else name, sql))


def trigger(name, body, event="INSERT"):
    return put_object("trigger", name, f"CREATE TRIGGER {name} AFTER {event} ON time_series_associations "
                                       f"BEGIN {body} END")


def renamed(old, new, sql=""):
    """Runs `sql`, then renames the object `old` to `new` in the schema table (an index keeps its pages)."""
    def change(path):
        if sql:
            run_sql(path, sql)
        through_schema_table(path, "UPDATE sqlite_master SET name = ?, sql = replace(sql, ?, ?) WHERE name = ?",
                             (new, old, new, old))
    return change


def reformed(name, old, new, sql=""):
    """Runs `sql`, then writes another form of the object `name` into the schema table."""
    def change(path):
        if sql:
            run_sql(path, sql)
        through_schema_table(path, "UPDATE sqlite_master SET sql = replace(sql, ?, ?) WHERE name = ?", (old, new, name))
    return change


def units_index(name):
    return renamed("units_index", name, "CREATE INDEX units_index ON time_series_associations (units);")


# Objects in SQLite's own name space that SQLite never makes, or not in that form: SQLite's
# objects are known by type, name and form together, and SQLite compares names without case.
SQLITE_NAMED = {
    "trigger sqlite_stat1": trigger("sqlite_stat1", KEEP_ONE),
    "trigger sqlite_autoindex_x": trigger("sqlite_autoindex_x", KEEP_ONE),
    "trigger SQLITE_x": trigger("SQLITE_x", KEEP_ONE),
    "trigger sqlite_sequence rewriting the stamp": trigger("sqlite_sequence", RESTAMP, "UPDATE"),
    "trigger named like an automatic index": trigger("sqlite_autoindex_feature_sets_1", "DELETE FROM feature_sets;"),
    "view sqlite_stat1": put_object("view", "sqlite_stat1", "CREATE VIEW sqlite_stat1 AS SELECT 1"),
    "view sqlite_autoindex_x": put_object("view", "sqlite_autoindex_x", "CREATE VIEW sqlite_autoindex_x AS SELECT 1"),
    "view SQLITE_x": put_object("view", "SQLITE_x", "CREATE VIEW SQLITE_x AS SELECT 1"),
    "index sqlite_stat1": units_index("sqlite_stat1"),
    "index sqlite_autoindex_x": units_index("sqlite_autoindex_x"),
    "index SQLITE_x": units_index("SQLITE_x"),
    "index named like an automatic index, with SQL text": units_index("sqlite_autoindex_feature_sets_2"),
    "statistics table in another form": reformed("sqlite_stat1", "(tbl,idx,stat)", "(tbl,idx,stat CHECK(stat > 0))",
                                                 "ANALYZE;"),
    "statistics table in another spelling": renamed("sqlite_stat1", "SQLITE_STAT1", "ANALYZE;"),
    "sequence table in another form": reformed("sqlite_sequence", "(name,seq)", "(name,seq CHECK(seq < 9))"),
}
for _case, _change in SQLITE_NAMED.items():
    HOSTILE["SQLite's name space: " + _case] = _change

# Indexes that SQLite cannot write the table beside in this program: their function or collation
# is one of another program's (here Python's own, as an application would add it).
FOREIGN_CODE = {
    "index calling an application's function": "CREATE INDEX by_f ON time_series_associations (app_f(name));",
    "partial index calling an application's function":
        "CREATE INDEX by_f ON feature_sets (key) WHERE app_f(value_str) IS NULL;",
    "index in an application's collation": "CREATE INDEX by_f ON time_series_associations (name COLLATE app_order);",
}


def run_sql_with_application_code(path, sql):
    conn = sqlite3.connect(path + ".sqlite")
    conn.create_function("app_f", 1, lambda x: x, deterministic=True)
    conn.create_collation("app_order", lambda a, b: (a > b) - (a < b))
    try:
        conn.executescript(sql)
        conn.commit()
    finally:
        conn.close()


for _case, _sql in FOREIGN_CODE.items():
    HOSTILE[_case] = (lambda sql: lambda path: run_sql_with_application_code(path, sql))(_sql)


@pytest.mark.parametrize("compression", COMPRESSIONS)
@pytest.mark.parametrize("case", sorted(HOSTILE))
def test_every_open_refuses_a_catalogue_that_is_not_the_stores_and_changes_nothing(tmp_path, compression, case):
    path = str(tmp_path / "s.h5")
    make_store(path, compression)
    HOSTILE[case](path) if callable(HOSTILE[case]) else run_sql(path, HOSTILE[case])
    before = snapshot(tmp_path)
    for read_only in (False, True):
        for catalog in ("attached", "memory"):
            with pytest.raises(vellumar.IntegrityError) as e:
                Store.open(path, read_only=read_only, catalog=catalog)
            assert path + ".sqlite" in str(e.value), str(e.value)
    assert snapshot(tmp_path) == before


def cut_save_kept(path, tmp_path):
    """`path`'s catalogue as the one a save onto another store kept when it was cut between its
    renames: the array file is in place, the other store's catalogue still beside it, and this one
    waits as <other>.sqlite.persist-<tag>. Returns the other store's path."""
    other = str(tmp_path / "other.h5")
    with Store.create(other) as s:
        s.add_time_series(1, "Bus", C, single(100))
    os.replace(path, other)
    os.replace(path + ".sqlite", other + ".sqlite.persist-0123456789abcdef")
    return other


@pytest.mark.parametrize("case", sorted(SQLITE_NAMED))
def test_the_recovery_of_a_cut_save_refuses_a_kept_catalogue_with_sqlite_named_objects(tmp_path, case):
    path = str(tmp_path / "s.h5")
    make_store(path, "none")
    SQLITE_NAMED[case](path)
    other = cut_save_kept(path, tmp_path)
    before = snapshot(tmp_path)
    with pytest.raises(vellumar.IntegrityError) as e:
        Store.open(other)
    assert other + ".sqlite.persist-0123456789abcdef" in str(e.value), str(e.value)
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("case", sorted(FOREIGN_CODE))
def test_an_index_sqlite_cannot_write_beside_is_refused_by_name_with_the_way_out(tmp_path, case):
    path = str(tmp_path / "s.h5")
    make_store(path, "none")
    run_sql_with_application_code(path, FOREIGN_CODE[case])
    for read_only in (False, True):
        with pytest.raises(vellumar.IntegrityError) as e:
            Store.open(path, read_only=read_only)
        assert 'holds the index "by_f", which the store does not make' in str(e.value), str(e.value)
        assert 'DROP INDEX "by_f";' in str(e.value)
    run_sql(path, "DROP INDEX by_f;")
    with Store.open(path, read_only=True) as s:
        assert len(s.list_metadata()) == 10


# Indexes someone added to the store's tables (a user's own, or a later build's): an index changes
# no result, so each passes every open and every call, and stays.
USER_INDEXES = {
    "plain": "CREATE INDEX mine ON time_series_associations (units);",
    "on feature_sets": "CREATE INDEX mine ON feature_sets (key);",
    "on store_attributes": "CREATE INDEX mine ON store_attributes (value);",
    "on supplemental_attribute_associations": "CREATE INDEX mine ON supplemental_attribute_associations "
                                              "(attribute_type);",
    "on parent_child_associations": "CREATE INDEX mine ON parent_child_associations (child_type);",
    "on schema_version": "CREATE INDEX mine ON schema_version (version);",
    "on catalog_identity": "CREATE INDEX mine ON catalog_identity (generation);",
    "unique": "CREATE UNIQUE INDEX mine ON time_series_associations (owner_id, name, element_shape);",
    "unique on feature_sets": "CREATE UNIQUE INDEX mine ON feature_sets (key, value_str);",
    "partial": "CREATE INDEX mine ON time_series_associations (units) WHERE units IS NOT NULL;",
    "on expressions": "CREATE INDEX mine ON time_series_associations (lower(name), length + 1);",
    "in another collation, descending": "CREATE INDEX mine ON time_series_associations (name COLLATE NOCASE DESC);",
    "with statistics": "CREATE INDEX mine ON time_series_associations (units); ANALYZE;",
}


def read_only_opens_read_every_series(path):
    for catalog in ("attached", "memory"):
        with Store.open(path, read_only=True, catalog=catalog) as s:
            assert len(s.list_metadata()) == 10
            assert s.read_by_id(row_id(s, 3)) == single(3)


def index_names(path):
    conn = sqlite3.connect(path + ".sqlite")
    try:
        return {name for (name,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}
    finally:
        conn.close()


@pytest.mark.parametrize("case", sorted(USER_INDEXES))
def test_an_index_the_store_does_not_make_passes_every_call_and_stays(tmp_path, case):
    path = str(tmp_path / "s.h5")
    make_store(path, "deflate")
    run_sql(path, USER_INDEXES[case])
    read_only_opens_read_every_series(path)
    with Store.open(path) as s:
        s.add_time_series(11, "Bus", C, single(11), features={"scenario": "low"})
        s.remove_by_filter(owner_id=2, owner_category=C)
        s.compact()
        s.persist_to(str(tmp_path / "copy.h5"))
    with Store.open(path, catalog="memory") as s:
        s.add_time_series(12, "Bus", C, single(12))
        s.persist_to(path)
    for where in (path, str(tmp_path / "copy.h5")):
        with Store.open(where, read_only=True) as s:
            assert len(s.list_metadata()) == (11 if where == path else 10)
            assert s.list_metadata(features={"scenario": "low"}, features_exact=True)[0]["owner_id"] == 11
            assert s.verify_integrity() == {"ok": True, "errors": []}
        assert "mine" in index_names(where)


def half_hourly(k):
    return SingleTimeSeries(START, "PT30M", np.arange(24, dtype=np.float64) + k, "load")


def test_a_unique_index_the_store_does_not_make_refuses_only_what_its_rule_forbids_and_says_so(tmp_path):
    """Each write its rule forbids fails naming it and changes nothing; what the store's own rules
    forbid stays a duplicate, whichever index SQLite meets first; no row is dropped in silence."""
    path = str(tmp_path / "s.h5")
    make_store(path, "none")
    Attachment, Edge = vellumar.SupplementalAttributeAssociation, vellumar.ParentChildAssociation
    with Store.open(path) as s:
        s.add_time_series(40, "Bus", C, half_hourly(40))
        s.add_supplemental_attribute_associations([Attachment(1, "Bus", 10, "Cost"), Attachment(2, "Bus", 12, "Cost"),
                                                   Attachment(3, "Bus", 10, "Cost")])
        s.add_parent_child_associations([Edge(1, "Bus", 2, "Bus"), Edge(5, "Bus", 6, "Bus"), Edge(7, "Bus", 2, "Bus")])
        s.set_store_attribute("source", "model")
    run_sql(path, "CREATE UNIQUE INDEX one_name ON time_series_associations (owner_id, name); "
                  "CREATE UNIQUE INDEX one_value ON feature_sets (key, value_str); "
                  "CREATE UNIQUE INDEX one_attribute ON supplemental_attribute_associations (component_id); "
                  "CREATE UNIQUE INDEX one_child ON parent_child_associations (parent_id); "
                  "CREATE UNIQUE INDEX one_value_each ON store_attributes (value);")
    with Store.open(path) as s:
        before = contents(path)
        refused = {
            "one_name": [
                lambda: s.add_time_series(2, "Bus", C, half_hourly(2)),
                lambda: s.add_time_series_bulk([
                    {"owner_id": 20, "owner_type": "Bus", "owner_category": C, "time_series": single(20)},
                    {"owner_id": 3, "owner_type": "Bus", "owner_category": C, "time_series": half_hourly(3)}]),
                lambda: s.replace_owner(40, 3, C),
            ],
            # The set {scenario: high, x: 1} repeats the row (scenario, high) of owner 1's set.
            "one_value": [lambda: s.add_time_series(30, "Bus", C, single(30), features={"scenario": "high", "x": 1})],
            "one_attribute": [lambda: s.add_supplemental_attribute_association(Attachment(1, "Bus", 11, "Cost")),
                              lambda: s.replace_supplemental_attribute_component_id(2, 1)],
            "one_child": [lambda: s.add_parent_child_association(Edge(1, "Bus", 3, "Bus")),
                          lambda: s.replace_parent_child_component_id(5, 1)],
            "one_value_each": [lambda: s.set_store_attribute("origin", "model")],
        }
        for index, calls in refused.items():
            for call in calls:
                with pytest.raises(vellumar.StorageError) as e:
                    call()
                assert f'the unique index "{index}", which the store does not make, refuses the row' in str(e.value)
                assert path + ".sqlite" in str(e.value)
        # What the store's own rules forbid is a duplicate, whichever index SQLite names.
        duplicates = [
            (vellumar.DuplicateTimeSeriesError, lambda: s.add_time_series(2, "Bus", C, single(2))),
            (vellumar.DuplicateTimeSeriesError, lambda: s.replace_owner(4, 3, C)),
            (vellumar.DuplicateAssociationError,
             lambda: s.add_supplemental_attribute_association(Attachment(1, "Bus", 10, "Cost"))),
            (vellumar.DuplicateAssociationError, lambda: s.replace_supplemental_attribute_component_id(3, 1)),
            (vellumar.DuplicateAssociationError, lambda: s.add_parent_child_association(Edge(1, "Bus", 2, "Bus"))),
            (vellumar.DuplicateAssociationError, lambda: s.replace_parent_child_component_id(7, 1)),
        ]
        for error, call in duplicates:
            with pytest.raises(error):
                call()
        assert contents(path) == before
        # A set already stored is shared, its rows written once.
        s.add_time_series(31, "Bus", C, single(31), features={"scenario": "high"})
    with Store.open(path, read_only=True) as s:
        assert sorted(m["owner_id"] for m in s.list_metadata(features={"scenario": "high"})) == [1, 31]
        assert s.verify_integrity() == {"ok": True, "errors": []}


# SQLite's own maintenance of the catalogue, as people run it in its shell; None: the shell's
# .backup (a copy made through SQLite's backup interface, put in the catalogue's place).
MAINTENANCE = {
    "ANALYZE": "ANALYZE;",
    "VACUUM": "VACUUM;",
    "PRAGMA optimize": "PRAGMA optimize;",
    "ANALYZE then PRAGMA optimize": "ANALYZE; PRAGMA optimize;",
    "REINDEX": "REINDEX;",
    "PRAGMA integrity_check": "PRAGMA integrity_check;",
    "backup": None,
}


def maintain(path, sql):
    if sql is not None:
        run_sql(path, sql)
        return
    source, copy = sqlite3.connect(path + ".sqlite"), sqlite3.connect(path + ".sqlite.bak")
    source.backup(copy)
    copy.close()
    source.close()
    os.replace(path + ".sqlite.bak", path + ".sqlite")


@pytest.mark.parametrize("compression", COMPRESSIONS)
@pytest.mark.parametrize("case", sorted(MAINTENANCE))
def test_sqlites_own_maintenance_leaves_a_store_that_opens_reads_and_takes_writes(tmp_path, compression, case):
    path = str(tmp_path / "s.h5")
    make_store(path, compression)
    maintain(path, MAINTENANCE[case])
    read_only_opens_read_every_series(path)
    with Store.open(path) as s:
        s.add_time_series(11, "Bus", C, single(11))
        s.compact()
    with Store.open(path, catalog="memory") as s:
        s.add_time_series(12, "Bus", C, single(12))
        s.persist_to(path)
    with Store.open(path, read_only=True) as s:
        assert len(s.list_metadata()) == 12
        assert s.verify_integrity() == {"ok": True, "errors": []}


@pytest.mark.parametrize("compression", COMPRESSIONS)
def test_a_catalogue_written_before_the_lookup_indexes_opens_and_a_writable_open_adds_them(tmp_path, compression):
    path = str(tmp_path / "s.h5")
    make_store(path, compression)
    run_sql(path, "DROP INDEX idx_owner_id_type; DROP INDEX idx_timestamps_hash; DROP INDEX idx_features_hash;")
    before = snapshot(tmp_path)
    with Store.open(path, read_only=True) as s:
        assert len(s.list_metadata(owner_id=3, owner_type="Bus")) == 1
        assert [m["owner_id"] for m in s.list_metadata(features={"scenario": "high"}, features_exact=True)] == [1]
    assert snapshot(tmp_path) == before
    with Store.open(path) as s:
        assert s.clear_time_series(owner_id=8, owner_category=C) == 1
    conn = sqlite3.connect(path + ".sqlite")
    names = {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}
    conn.close()
    assert {"idx_owner_id_type", "idx_timestamps_hash", "idx_features_hash"} <= names


@pytest.mark.parametrize("compression", COMPRESSIONS)
@pytest.mark.parametrize("damage", [
    "DELETE FROM feature_sets",
    "UPDATE time_series_associations SET features_hash = zeroblob(32) WHERE owner_id = 1",
])
def test_a_row_whose_feature_set_is_gone_is_damage_never_a_row_without_features(tmp_path, compression, damage):
    path = str(tmp_path / "s.h5")
    make_store(path, compression)
    run_sql(path, damage)
    with Store.open(path) as s:
        with pytest.raises(vellumar.IntegrityError, match="names feature set"):
            s.list_metadata(owner_id=1, owner_category=C)
        with pytest.raises(vellumar.IntegrityError, match="names feature set"):
            s.list_metadata()


def row_id(s, owner):
    (row,) = s.list_metadata(owner_id=owner, owner_category=C)
    return row["id"] if isinstance(row, dict) else row.id


# A static row's element shape against its array.
SHAPES = {
    "[4] over (24, 2, 2)": (9, "UPDATE time_series_associations SET element_shape = '[4]' WHERE owner_id = 9"),
    "scalar over (24, 2, 2)": (9, "UPDATE time_series_associations SET element_shape = '[]' WHERE owner_id = 9"),
    "scalar row on a (24, 3) array": (
        2, "UPDATE time_series_associations SET data_hash = "
           "(SELECT data_hash FROM time_series_associations WHERE owner_id = 10) WHERE owner_id = 2"),
}


@pytest.mark.parametrize("compression", COMPRESSIONS)
@pytest.mark.parametrize("case", sorted(SHAPES))
def test_a_read_compares_the_rows_whole_shape_with_its_array(tmp_path, compression, case):
    owner, damage = SHAPES[case]
    path = str(tmp_path / "s.h5")
    make_store(path, compression)
    run_sql(path, damage)
    with Store.open(path) as s:
        ts_id = row_id(s, owner)
        with pytest.raises(vellumar.IntegrityError, match="element shape"):
            s.read_by_id(ts_id)
        with pytest.raises(vellumar.IntegrityError, match="element shape"):
            s.read_by_id(ts_id, start_time=START + 2 * H, len=4)
        with pytest.raises(vellumar.IntegrityError, match="element shape"):
            s.read_by_ids([ts_id])
        report = s.verify_integrity()
        assert not report["ok"]
        assert any("element shape" in e for e in report["errors"]), report


# Rows that compaction must refuse before it deletes anything.
KEPT_ROWS = {
    "axis the file lacks": "UPDATE time_series_associations SET timestamps_hash = zeroblob(32) WHERE owner_id = 8",
    "no axis": "UPDATE time_series_associations SET timestamps_hash = NULL WHERE owner_id = 8",
    "array of another shape": "UPDATE time_series_associations SET data_hash = "
                              "(SELECT data_hash FROM time_series_associations WHERE owner_id = 10) WHERE owner_id = 2",
    "array the file lacks": "UPDATE time_series_associations SET data_hash = zeroblob(32) WHERE owner_id = 2",
    "feature set the catalogue lacks": "UPDATE time_series_associations SET features_hash = zeroblob(32) "
                                       "WHERE owner_id = 1",
}


@pytest.mark.parametrize("compression", COMPRESSIONS)
@pytest.mark.parametrize("case", sorted(KEPT_ROWS))
def test_compaction_checks_every_kept_row_before_it_deletes_anything(tmp_path, compression, case):
    path = str(tmp_path / "s.h5")
    make_store(path, compression)
    with Store.open(path) as s:
        # Something for the sweeps to delete: an unused feature set and an axis no row uses.
        s.add_time_series(20, "Bus", C, irregular(20), features={"gone": 1})
        s.remove_by_filter(owner_id=20, owner_category=C)
    run_sql(path, "INSERT INTO feature_sets (key, value_kind, value_int, features_hash) "
                  "VALUES ('orphan', 'int', 1, randomblob(32));" + KEPT_ROWS[case])
    with Store.open(path):
        pass  # a writable open rewrites the catalogue's view: done before the snapshot
    before = contents(path)
    with Store.open(path) as s:
        with pytest.raises(vellumar.IntegrityError, match="cannot compact|names feature set|timestamp vector"):
            s.compact()
    assert contents(path) == before


def contents(path):
    """The array file's bytes and every row of the catalogue's tables."""
    with open(path, "rb") as f:
        out = {"array file": f.read()}
    conn = sqlite3.connect(path + ".sqlite")
    for table in ("time_series_associations", "feature_sets"):
        out[table] = sorted(conn.execute(f"SELECT * FROM {table}").fetchall(), key=repr)
    conn.close()
    return out


# Rows whose periods no add writes, on a store of one single series (owner 1) and one forecast
# of four windows (owner 2). The same series added with those periods is refused.
PERIODS = {
    "single, zero resolution": (1, "resolution = 'PT0S'"),
    "single, negative resolution": (1, "resolution = '-PT1H'"),
    "single, no resolution": (1, "resolution = NULL"),
    "forecast, zero resolution": (2, "resolution = 'PT0S'"),
    "forecast, negative horizon": (2, "horizon = '-PT4H'"),
    "forecast, horizon not a whole number of resolutions": (2, "horizon = 'PT90M'"),
    "forecast, negative interval": (2, "interval = '-PT1H'"),
    "forecast, zero interval over several windows": (2, "interval = 'PT0S'"),
}


def periods_store(path, compression):
    with Store.create(path, compression=compression) as s:
        s.add_time_series(1, "Bus", C, single(1))
        s.add_time_series(2, "Bus", C, vellumar.Deterministic(START, "PT1H", "PT2H", "PT1H", 4,
                                                               np.arange(8.0).reshape(2, 4), "f"))


@pytest.mark.parametrize("compression", COMPRESSIONS)
@pytest.mark.parametrize("case", sorted(PERIODS))
def test_a_row_whose_periods_no_add_writes_is_damage_that_reads_and_verification_name(tmp_path, compression, case):
    owner, damage = PERIODS[case]
    path = str(tmp_path / "s.h5")
    periods_store(path, compression)
    with Store.open(path) as s:
        ts_id = row_id(s, owner)
    run_sql(path, f"UPDATE time_series_associations SET {damage} WHERE owner_id = {owner}")
    for read_only in (True, False):
        with Store.open(path, read_only=read_only) as s:
            for call in (lambda: s.read_by_id(ts_id), lambda: s.list_metadata(), lambda: s.read_by_ids([ts_id]),
                         lambda: s.list_metadata(owner_id=owner, owner_category=C)):
                with pytest.raises(vellumar.IntegrityError) as e:
                    call()
                assert path + ".sqlite" in str(e.value) and f"row {ts_id} " in str(e.value), str(e.value)
            # The other series reads on.
            other = row_id_unchecked(path, 3 - owner)
            assert s.read_by_id(other) is not None
            report = s.verify_integrity()
            assert not report["ok"]
            assert any(f"row {ts_id} " in err for err in report["errors"]), report


def row_id_unchecked(path, owner):
    conn = sqlite3.connect(path + ".sqlite")
    (ts_id,), = conn.execute("SELECT id FROM time_series_associations WHERE owner_id = ?", (owner,)).fetchall()
    conn.close()
    return ts_id


@pytest.mark.parametrize("compression", COMPRESSIONS)
def test_verification_reports_a_period_no_reader_can_parse(tmp_path, compression):
    path = str(tmp_path / "s.h5")
    periods_store(path, compression)
    run_sql(path, "UPDATE time_series_associations SET resolution = 'PT1X' WHERE owner_id = 1")
    with Store.open(path, read_only=True) as s:
        report = s.verify_integrity()
    assert not report["ok"]
    assert any('resolution "PT1X"' in err for err in report["errors"]), report



# The same damage read through the queries that read period columns without their rows.
SUMMARIES = {
    "single, zero resolution": (1, "resolution = 'PT0S'", ("get_resolutions", "static_summary", "transform")),
    "single, negative resolution": (1, "resolution = '-PT1H'", ("get_resolutions", "static_summary", "transform")),
    "forecast, zero resolution": (2, "resolution = 'PT0S'", ("get_resolutions", "forecast_summary")),
    "forecast, negative horizon": (2, "horizon = '-PT4H'", ("forecast_summary",)),
    "forecast, negative interval": (2, "interval = '-PT1H'", ("get_intervals", "forecast_summary")),
}


@pytest.mark.parametrize("case", sorted(SUMMARIES))
def test_a_period_no_row_may_hold_is_damage_to_the_summaries_too(tmp_path, case):
    owner, damage, calls = SUMMARIES[case]
    path = str(tmp_path / "s.h5")
    periods_store(path, "none")
    run_sql(path, f"UPDATE time_series_associations SET {damage} WHERE owner_id = {owner}")
    with Store.open(path) as s:
        for call in calls:
            run = (lambda: s.transform_single_time_series("PT2H", "PT1H")) if call == "transform" else getattr(s, call)
            with pytest.raises(vellumar.IntegrityError, match="bad period .* in catalog"):
                run()
