"""The interchange members of Store: series rows and supplemental-attribute associations as JSON
documents, their calling sequence, refused documents, and a store rebuilt from its array file."""
import datetime as dt
import json
import shutil
import threading

import numpy as np
import pytest

import vellumar
from vellumar import (Deterministic, NonSequentialTimeSeries, OwnerCategory, PersistentTimeSeries, Probabilistic,
                      Scenarios, SingleTimeSeries, Store, TimeSeriesType)
from vellumar import SupplementalAttributeAssociation as Attachment

Invalid = vellumar.InvalidParameterError
UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
H = dt.timedelta(hours=1)
C = OwnerCategory.Component
S = OwnerCategory.SupplementalAttribute

EXPORT_TS = "export_time_series_associations_openapi"
IMPORT_TS = "import_time_series_associations_openapi"
EXPORT_SA = "export_supplemental_attribute_associations_openapi"
IMPORT_SA = "import_supplemental_attribute_associations_openapi"

SIX = ("SingleTimeSeries, NonSequentialTimeSeries, Deterministic, DeterministicSingleTimeSeries, Probabilistic, "
       "Scenarios")
FIELDS = ("`owner_id`, `owner_type`, `owner_category`, `time_series_type`, `name`, `features`, `uri`, "
          "`timestamps_uri`, `data_hash`, `element_type`, `element_shape`, `array_shape`, `time_reference`, "
          "`association_id`, `units`, `quantity_kind`, `unit_system`, `component_field`, `application_data`, "
          "`initial_timestamp`, `resolution`, `length`, `horizon`, `interval`, `count`, `percentiles`, "
          "`scenario_count`")
PERSISTENT_REFUSED = (
    "cannot export PersistentTimeSeries as OpenAPI rows: the wire contract is a oneOf over the six canonical types "
    "and has no schema for this one, which is an vellumar-local extension. An unfiltered export omits these rows "
    "and emits the rest")
RESERVED = ["application_data", "array_shape", "association_id", "component_field", "count", "data", "data_hash",
            "dtype", "element_shape", "element_type", "ext", "features", "horizon", "id", "initial_timestamp",
            "interval", "length", "name", "owner_category", "owner_id", "owner_type", "percentiles", "quantity_kind",
            "resolution", "scenario_count", "time_reference", "time_series_type", "timestamps", "timestamps_uri",
            "unit_system", "units", "uri"]
TYPE_NAMES = ("SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, "
              "DeterministicSingleTimeSeries, Probabilistic, Scenarios")


def single(name="load", n=24, offset=0.0):
    return SingleTimeSeries(T0, "PT1H", np.arange(float(n)) + offset, name)


def fill(s):
    """Every kind, features, descriptive texts, two owner categories and attachments; the ids in order."""
    ids = [
        s.add_time_series(7, "Gen", C, single("load", 48), features={"scenario": "high", "w": 0.5, "year": 2030}),
        s.add_time_series(10, "Gen", C, single("load", 48, 100.0)),
        s.add_time_series(9, "Bus", S, SingleTimeSeries(T0, "PT30M", np.array([1, 2, 3], dtype=np.int32), "counts",
                                                        units="MW", unit_system="natural_units",
                                                        application_data='{"k": 1}')),
        s.add_time_series(7, "Gen", C, NonSequentialTimeSeries([T0 + i * 3 * H for i in range(3)],
                                                               np.array([1.0, 2.0, 4.0]), "events")),
        s.add_time_series(7, "Gen", C, Deterministic(T0, "PT1H", "PT2H", "PT1H", 3, np.arange(6.0).reshape(2, 3),
                                                     "det", quantity_kind="power")),
        s.add_time_series(7, "Gen", C, Probabilistic(T0, "PT1H", "PT2H", "PT1H", 2, [10, 50.0, 90],
                                                     np.arange(12.0).reshape(3, 2, 2), "price")),
        s.add_time_series(7, "Gen", C, Scenarios(dt.datetime(2024, 1, 1), "PT1H", "PT2H", "PT1H", 2,
                                                 np.arange(12.0).reshape(3, 2, 2), "wind")),
        s.add_time_series(7, "Gen", C, PersistentTimeSeries([T0, T0 + 6 * H], np.array([1.0, 2.0]), "steps")),
    ]
    s.transform_single_time_series("PT24H", "PT24H", resolution="PT1H")
    s.add_supplemental_attribute_associations([Attachment(5, "Generator", 9, "GeographicInfo"),
                                               Attachment(2, "Bus", 4, "Outage")])
    return ids


@pytest.fixture
def made(tmp_path):
    """A file store holding fill()'s contents: (path, the two documents, every catalogue row by id)."""
    path = str(tmp_path / "src.h5")
    with Store.create(path) as s:
        fill(s)
        rows = {r["id"]: r for r in s.list_metadata()}
        docs = (getattr(s, EXPORT_TS)(), getattr(s, EXPORT_SA)())
    return path, docs, rows


def bare_copy(src, tmp_path):
    """The array file of `src` alone in a new folder, opened with a fresh catalogue."""
    (tmp_path / "moved").mkdir(exist_ok=True)
    dst = str(tmp_path / "moved" / "dst.h5")
    shutil.copyfile(src, dst)
    return Store.open_without_catalog(dst)


def closed_store():
    s = Store.create(in_memory=True)
    s.close()
    return s


def test_signatures_and_docstrings():
    expected = {
        EXPORT_TS: "($self, *, owner_id=None, owner_category=None, owner_type=None, time_series_type=None, name=None, "
                   "name_glob=None, component_field=None, zoneless=None, resolution=None, interval=None, "
                   "initial_timestamp=None, length=None, features=None, features_exact=False)",
        IMPORT_TS: "($self, json)",
        EXPORT_SA: "($self)",
        IMPORT_SA: "($self, json)",
    }
    for name, signature in expected.items():
        member = getattr(Store, name)
        assert member.__text_signature__ == signature, name
        assert member.__doc__.strip(), name


def test_round_trip_through_the_array_file(made, tmp_path):
    path, (rows_doc, assoc_doc), rows = made
    exported = json.loads(rows_doc)
    # Every row but the PersistentTimeSeries travels: five kinds added, plus two forecast views.
    assert len(exported) == len(rows) - 1 == 9
    assert {r["time_series_type"] for r in exported} == set(SIX.split(", "))
    with bare_copy(path, tmp_path) as bare:
        assert bare.list_metadata() == []
        assert getattr(bare, IMPORT_TS)(rows_doc) == 9
        assert getattr(bare, IMPORT_SA)(json=assoc_doc) == 2
        back = {r["id"]: r for r in bare.list_metadata()}
        assert back == {i: r for i, r in rows.items() if r["time_series_type"] != "PersistentTimeSeries"}
        assert getattr(bare, EXPORT_TS)() == rows_doc
        assert getattr(bare, EXPORT_SA)() == assoc_doc
        pairs = [(a.component_id, a.component_type, a.attribute_id, a.attribute_type)
                 for a in bare.list_supplemental_attribute_associations()]
        assert sorted(pairs) == [(2, "Bus", 4, "Outage"), (5, "Generator", 9, "GeographicInfo")]
        assert bare.verify_integrity() == {"ok": True, "errors": []}
        with Store.open(path, read_only=True) as src:
            for i, row in back.items():
                assert bare.read_by_id(i) == src.read_by_id(i), row["name"]


def test_documents_of_a_small_store():
    with Store.create(in_memory=True) as s:
        s.add_time_series(7, "Gen", C, SingleTimeSeries(T0 + dt.timedelta(milliseconds=250), "PT1H",
                                                        np.arange(3.0), "load"), features={"a": 2.0, "b": 2})
        s.add_supplemental_attribute_association(Attachment(3, "Generator", 7, "GeographicInfo"))
        [row] = s.list_metadata()
        h = row["data_hash"]
        assert getattr(s, EXPORT_TS)() == (
            '[{"array_shape":[3],"association_id":1,"data_hash":"%s","element_shape":[],"element_type":"f64",'
            '"features":{"a":2.0,"b":2},"initial_timestamp":"2024-01-01T00:00:00.250Z","length":3,"name":"load",'
            '"owner_category":"Component","owner_id":7,"owner_type":"Gen","resolution":"PT1H",'
            '"time_reference":"utc","time_series_type":"SingleTimeSeries","uri":"%s"}]' % (h, h))
        assert getattr(s, EXPORT_SA)() == (
            '[{"component_id":3,"component_type":"Generator","attribute_id":7,"attribute_type":"GeographicInfo"}]')


def test_empty_documents():
    with Store.create(in_memory=True) as s:
        assert getattr(s, EXPORT_TS)() == "[]"
        assert getattr(s, EXPORT_SA)() == "[]"
        assert getattr(s, IMPORT_TS)("[]") == 0
        assert getattr(s, IMPORT_SA)(" [ ] ") == 0
        s.add_time_series(7, "Gen", C, PersistentTimeSeries([T0], np.array([1.0]), "steps"))
        assert getattr(s, EXPORT_TS)() == "[]"
        with pytest.raises(Invalid) as info:
            getattr(s, EXPORT_TS)(time_series_type=TimeSeriesType.PersistentTimeSeries)
        assert str(info.value) == PERSISTENT_REFUSED


def test_export_filter():
    with Store.create(in_memory=True) as s:
        fill(s)
        det = json.loads(getattr(s, EXPORT_TS)(time_series_type="Deterministic"))
        # The family rule of the listing: the views come along, after the stored forecasts.
        assert [r["time_series_type"] for r in det] == ["Deterministic", "DeterministicSingleTimeSeries",
                                                        "DeterministicSingleTimeSeries"]
        assert [r["owner_id"] for r in json.loads(getattr(s, EXPORT_TS)(name="load"))] == [7, 7, 10, 10]
        assert getattr(s, EXPORT_TS)(owner_id=99, owner_category=C) == "[]"
        assert json.loads(getattr(s, EXPORT_TS)(features={"scenario": "high"}))[0]["features"] == {
            "scenario": "high", "w": 0.5, "year": 2030}


def test_export_refuses_a_non_finite_feature():
    with Store.create(in_memory=True) as s:
        s.add_time_series(7, "Gen", C, single("fine"))
        sid = s.add_time_series(7, "Gen", C, single("odd"), features={"we\"ird": float("inf")})
        with pytest.raises(Invalid) as info:
            getattr(s, EXPORT_TS)()
        assert str(info.value) == (f"cannot export series {sid} ('odd'): feature \"we\\\"ird\" is not finite, which "
                                   "JSON cannot represent")
        assert json.loads(getattr(s, EXPORT_TS)(name="fine"))[0]["name"] == "fine"


CLOSED_CALLS = [
    lambda s: getattr(s, EXPORT_TS)(),
    lambda s: getattr(s, IMPORT_TS)("[]"),
    lambda s: getattr(s, EXPORT_SA)(),
    lambda s: getattr(s, IMPORT_SA)("[]"),
    # The PersistentTimeSeries refusal is the engine's, so the closed store is reported first.
    lambda s: getattr(s, EXPORT_TS)(time_series_type=TimeSeriesType.PersistentTimeSeries),
]


@pytest.mark.parametrize("call", CLOSED_CALLS)
def test_a_closed_store_is_refused(call):
    with pytest.raises(vellumar.TimeSeriesError) as info:
        call(closed_store())
    assert type(info.value) is vellumar.TimeSeriesError and str(info.value) == "store is closed"


# Conversion errors come before the closed-store error: open or closed, the same refusal.
@pytest.mark.parametrize("call, error, message", [
    (lambda s: getattr(s, EXPORT_TS)(time_series_type="Bogus"), Invalid,
     f"time_series_type 'Bogus' is not a time series type; expected one of {TYPE_NAMES}"),
    (lambda s: getattr(s, EXPORT_TS)(resolution=5), TypeError,
     "period must be a datetime.timedelta or an ISO-8601 duration string"),
    (lambda s: getattr(s, EXPORT_TS)(features={"a": [1]}), Invalid,
     "feature values must be int, float, bool, or str; got list"),
    (lambda s: getattr(s, IMPORT_TS)(42), TypeError, "'int' object is not an instance of 'str'"),
    (lambda s: getattr(s, IMPORT_SA)(json=None), TypeError, "'None' is not an instance of 'str'"),
    (lambda s: getattr(s, IMPORT_SA)(b"[]"), TypeError, "'bytes' object is not an instance of 'str'"),
])
def test_argument_errors_come_before_the_closed_store(call, error, message):
    for s in (closed_store(), Store.create(in_memory=True)):
        with pytest.raises(error) as info:
            call(s)
        assert type(info.value) is error and str(info.value) == message
        if "instance of 'str'" in message:
            assert "while processing 'json'" in info.value.__notes__
        s.close()


# Binding errors (the interpreter's own texts) come before everything else.
@pytest.mark.parametrize("call", [
    lambda s: getattr(s, IMPORT_TS)(),
    lambda s: getattr(s, IMPORT_TS)("[]", "[]"),
    lambda s: getattr(s, IMPORT_SA)(text="[]"),
    lambda s: getattr(s, EXPORT_TS)(7),
    lambda s: getattr(s, EXPORT_TS)(colour=1),
    lambda s: getattr(s, EXPORT_SA)(1),
])
def test_binding_errors_come_first(call):
    with pytest.raises(TypeError):
        call(closed_store())


def test_import_takes_json_by_keyword_and_keeps_the_ids(made, tmp_path):
    path, (rows_doc, _), rows = made
    with bare_copy(path, tmp_path) as bare:
        assert getattr(bare, IMPORT_TS)(json=rows_doc) == 9
        assert sorted(r["id"] for r in bare.list_metadata()) == sorted(
            i for i, r in rows.items() if r["time_series_type"] != "PersistentTimeSeries")
        # A second import of the same rows collides on their ids and adds nothing.
        with pytest.raises(vellumar.DuplicateAssociationIdError):
            getattr(bare, IMPORT_TS)(rows_doc)
        assert len(bare.list_metadata()) == 9


def patched(doc, name, **changes):
    """The document with `changes` merged into the row called `name` (None deletes a member)."""
    rows = json.loads(doc)
    for r in rows:
        if r["name"] == name:
            for k, v in changes.items():
                if v is None:
                    r.pop(k, None)
                else:
                    r[k] = v
    return json.dumps(rows)


def single_row(**changes):
    row = {"association_id": 1, "owner_id": 7, "owner_type": "Gen", "owner_category": "Component",
           "time_series_type": "SingleTimeSeries", "name": "load", "features": {}, "uri": "a" * 64,
           "element_type": "f64", "element_shape": [], "initial_timestamp": "2024-01-01T00:00:00Z",
           "resolution": "PT1H", "length": 24}
    for k, v in changes.items():
        if v is None:
            row.pop(k)
        else:
            row[k] = v
    return row


def doc_of(*rows):
    return json.dumps([single_row(name="first"), *rows])  # the faulty row is row 1


ROW_ERRORS = [
    (json.dumps([5]), "time_series_associations row 0 declares time_series_type nothing, which is not one of the six "
                      f"the wire contract defines ({SIX})"),
    (doc_of({}), "time_series_associations row 1 declares time_series_type nothing, which is not one of the six the "
                 f"wire contract defines ({SIX})"),
    (doc_of(single_row(time_series_type="PersistentTimeSeries")),
     "time_series_associations row 1 declares time_series_type \"PersistentTimeSeries\", which is not one of the six "
     f"the wire contract defines ({SIX})"),
    (doc_of(single_row(association_id=None)), "time_series_associations row 1 does not match the CorvaneSchemas wire "
                                              "contract: : \"association_id\" is a required property"),
    (doc_of(single_row(owner_category="component")),
     "time_series_associations row 1 does not match the CorvaneSchemas wire contract: /owner_category: \"component\" "
     "is not one of \"Component\" or \"SupplementalAttribute\""),
    (doc_of(single_row(features={"resolution": 1, "Units": 2})),
     "time_series_associations row 1 does not match the CorvaneSchemas wire contract: /features: "
     + json.dumps({"enum": RESERVED}, separators=(",", ":")) + " is not allowed for \"resolution\""),
    (doc_of(single_row(features={"a": None})),
     "time_series_associations row 1 does not match the CorvaneSchemas wire contract: /features/a: null is not valid "
     "under any of the schemas listed in the 'anyOf' keyword"),
    (doc_of(single_row(array_shape=[], owner_id="7")),
     "time_series_associations row 1 does not match the CorvaneSchemas wire contract: /array_shape: [] has less than "
     "1 item; /owner_id: \"7\" is not of type \"integer\""),
    (doc_of(single_row(colour="red")), f"row 1: unknown field `colour`, expected one of {FIELDS}"),
    (doc_of(single_row(count="x")), "row 1: invalid type: string \"x\", expected u64 for `count`"),
    (doc_of(single_row(data_hash="a" * 63)),
     "row 'load': data_hash \"" + "a" * 63 + "\" is not a 64-character hex hash"),
    (doc_of(single_row(uri="/tmp/a.h5")), "row 'load': neither data_hash nor uri names a stored array; uri "
                                          "\"/tmp/a.h5\" is not a hash, and this import resolves arrays by content "
                                          "hash"),
    (doc_of(single_row(element_type="f65")), "unknown element_type \"f65\""),
    (doc_of(single_row(initial_timestamp="yesterday")), "initial_timestamp \"yesterday\": "),
    (doc_of(single_row(resolution="hourly")),
     "resolution \"hourly\" is not an ISO-8601 duration: invalid parameter: invalid ISO-8601 period 'hourly'"),
    (doc_of(single_row(time_reference="+25:00")), "row 'load': time_reference: invalid parameter: "),
    (doc_of(single_row(time_series_type="NonSequentialTimeSeries", initial_timestamp=None, resolution=None)),
     "row 'load': a NonSequentialTimeSeries carries its time axis as timestamps_uri, and this row has none — without "
     "it the document does not say which of the store's axes the row sits on"),
    (doc_of(single_row(time_series_type="NonSequentialTimeSeries", timestamps_uri="axis.h5")),
     "row 'load': timestamps_uri \"axis.h5\" is not a 64-character hex hash, and this import resolves time axes by "
     "content hash"),
    (doc_of(single_row(time_series_type="NonSequentialTimeSeries", timestamps_uri="AB" * 32)),
     "row 'load': timestamps_uri names time axis " + "ab" * 32 + ", which this store does not hold — the axis arrives "
     "with the artifact, like the arrays"),
    (doc_of(), "cannot import 'first' (owner 7): it names array " + "a" * 64 + ", which this store does not hold. "
               "An import writes rows only — the arrays arrive with the artifact — so the row would be a dangling "
               "reference"),
]


@pytest.mark.parametrize("doc, message", ROW_ERRORS)
def test_refused_series_documents(store, doc, message):
    with pytest.raises(Invalid) as info:
        getattr(store, IMPORT_TS)(doc)
    text = str(info.value)
    # Where the tail is another reader's own wording, only the part this import writes is fixed.
    assert text == message or (message.endswith(": ") and text.startswith(message)), text
    assert store.list_metadata() == []


@pytest.mark.parametrize("import_member", [IMPORT_TS, IMPORT_SA])
@pytest.mark.parametrize("doc", ["", "{}", "[1,", "[] x", "nul"])
def test_text_that_is_not_one_array_is_a_storage_error(store, import_member, doc):
    with pytest.raises(vellumar.StorageError) as info:
        getattr(store, import_member)(doc)
    assert str(info.value).startswith("json: ")


def test_imported_rows_are_checked_against_the_held_arrays(made, tmp_path):
    # Rows that decode are still held to what an add would accept of the arrays they name.
    path, (rows_doc, _), _ = made
    hashes = {r["name"]: r["data_hash"] for r in json.loads(rows_doc)}
    cases = [
        ("det", dict(count=2), "cannot import Deterministic 'det' (owner 7): Deterministic: stored shape [2, 3] "
                               "mismatch at dim 1: expected 2, got 3"),
        ("det", dict(array_shape=None, element_shape=[3]),
         f"cannot import Deterministic 'det' (owner 7): it declares element_shape [3] but array {hashes['det']} holds "
         "shape [2, 3], whose per-step element shape is []"),
        ("wind", dict(array_shape=None), f"cannot import 'wind' (owner 7): it declares shape [3] for array "
                                         f"{hashes['wind']}, which this store holds with shape [3, 2, 2]"),
        ("counts", dict(element_type="f64"),
         "cannot import SingleTimeSeries 'counts' (owner 9): its element_type f64 stores f64 values, but array "
         f"{hashes['counts']} holds i32 values"),
        ("det", dict(features={"a": -0.0}), "cannot import Deterministic 'det' (owner 7): feature \"a\" is negative "
                                            "zero, which the catalog cannot store faithfully; it would read back as a "
                                            "different value"),
    ]
    with bare_copy(path, tmp_path) as bare:
        for name, changes, message in cases:
            with pytest.raises(Invalid) as info:
                getattr(bare, IMPORT_TS)(patched(rows_doc, name, **changes))
            assert str(info.value) == message
            assert bare.list_metadata() == []  # all or nothing
        # Without array_shape a Deterministic row takes its geometry from the array it names.
        assert getattr(bare, IMPORT_TS)(patched(rows_doc, "det", array_shape=None)) == 9
        assert getattr(bare, EXPORT_TS)() == rows_doc


def test_refused_association_documents(store):
    store.add_supplemental_attribute_association(Attachment(5, "Generator", 9, "GeographicInfo"))
    row = {"component_id": 1, "component_type": "Bus", "attribute_id": 2, "attribute_type": "Outage"}
    cases = [
        ([row, {**row, "colour": "red"}], Invalid,
         "row 1: unknown field `colour`, expected one of `component_id`, `component_type`, `attribute_id`, "
         "`attribute_type`"),
        ([{**row, "attribute_id": "2"}, {"x": 1}], Invalid,
         "supplemental_attribute_associations row 0 does not match the CorvaneSchemas wire contract: /attribute_id: "
         "\"2\" is not of type \"integer\""),
        ([{**row, "component_id": 5.0}], Invalid, "row 0: invalid type: floating point `5.0`, expected i64 for "
                                                  "`component_id`"),
        ([row, row], vellumar.DuplicateAssociationError, "attribute 2 is already attached to component 1"),
        ([row, {**row, "component_id": 5, "attribute_id": 9}], vellumar.DuplicateAssociationError,
         "attribute 9 is already attached to component 5"),
    ]
    for doc, error, message in cases:
        with pytest.raises(error) as info:
            getattr(store, IMPORT_SA)(json.dumps(doc))
        assert type(info.value) is error and str(info.value) == message
        assert store.count_supplemental_attribute_associations() == 1


def test_read_only_store_refuses_only_documents_that_pass(made):
    path, (rows_doc, assoc_doc), rows = made
    with Store.open(path, read_only=True) as ro:
        assert getattr(ro, EXPORT_TS)() == rows_doc  # exports read only
        assert getattr(ro, EXPORT_SA)() == assoc_doc
        with pytest.raises(Invalid) as info:
            getattr(ro, IMPORT_TS)(patched(rows_doc, "load", element_type="f65"))
        assert str(info.value) == "unknown element_type \"f65\""
        for member, doc in ((IMPORT_TS, rows_doc), (IMPORT_SA, assoc_doc), (IMPORT_SA, "[]")):
            with pytest.raises(vellumar.ReadOnlyStoreError) as info:
                getattr(ro, member)(doc)
            assert str(info.value) == "store is read-only"
        assert len(ro.list_metadata()) == len(rows)
        assert ro.count_supplemental_attribute_associations() == 2


def test_imports_inside_a_transaction_roll_back_with_it(made, tmp_path):
    path, (rows_doc, assoc_doc), _ = made
    with bare_copy(path, tmp_path) as bare:
        bare.begin_transaction()
        assert getattr(bare, IMPORT_TS)(rows_doc) == 9
        assert getattr(bare, IMPORT_SA)(assoc_doc) == 2
        assert getattr(bare, EXPORT_TS)() == rows_doc  # the open transaction's rows are visible
        bare.rollback_transaction()
        assert bare.list_metadata() == []
        assert getattr(bare, EXPORT_SA)() == "[]"


def test_borrows_and_the_owning_thread():
    s = Store.create(in_memory=True)
    seen = []

    class Sneaky(dt.tzinfo):
        # Runs while the export converts its filter, under its shared borrow: another export
        # may share it, an import may not.
        def utcoffset(self, when):
            if seen:
                return dt.timedelta(0)
            seen.append(getattr(s, EXPORT_SA)())
            for member in (IMPORT_TS, IMPORT_SA):
                try:
                    getattr(s, member)("[]")
                except RuntimeError as e:
                    seen.append(str(e))
            return dt.timedelta(0)

    assert getattr(s, EXPORT_TS)(initial_timestamp=dt.datetime(2024, 1, 1, tzinfo=Sneaky())) == "[]"
    assert seen == ["[]", "Already borrowed", "Already borrowed"]

    errors = []

    def elsewhere():
        for call in CLOSED_CALLS[:4]:
            try:
                call(s)
            except RuntimeError as e:
                errors.append(str(e))

    th = threading.Thread(target=elsewhere)
    th.start()
    th.join()
    assert len(errors) == 4 and all("Store" in e and "thread" in e for e in errors)
    s.close()
