import datetime as dt
import io

import numpy as np
import pytest

import vellumar
from vellumar import (Deterministic, OwnerCategory, ParentChildAssociation, PersistentTimeSeries, SingleTimeSeries,
                      Store, SupplementalAttributeAssociation)

UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
C = OwnerCategory.Component
S = OwnerCategory.SupplementalAttribute


def sts(name, values):
    return SingleTimeSeries(T0, "PT1H", np.asarray(values, dtype=float), name)


def shown(store):
    buf = io.StringIO()
    assert store.show(file=buf) is None
    text = buf.getvalue()
    assert text.endswith("\n") and not text.endswith("\n\n")
    return text[:-1].split("\n")


def test_signature():
    assert Store.show.__text_signature__ == "($self, *, file=None)"


def test_empty_store(tmp_path):
    path = str(tmp_path / "system.h5")
    with Store.create(path) as s:
        assert shown(s) == [f"Store: {path} (read-write)", "Time series: none",
                            "Owners with time series: 0 components, 0 supplemental attributes",
                            "Supplemental attribute attachments: 0", "Parent/child edges: 0"]
    with Store.open(path, read_only=True) as r:
        assert shown(r)[0] == f"Store: {path} (read-only)"


def test_one_series_and_singular_words():
    s = Store.create(in_memory=True)
    s.add_time_series(1, "Gen", C, sts("a", [1.0]))
    assert shown(s) == ["Store: in-memory (read-write)", "Time series: 1 association over 1 distinct array",
                        "  SingleTimeSeries  1", "Owners with time series: 1 component, 0 supplemental attributes",
                        "Supplemental attribute attachments: 0", "Parent/child edges: 0"]
    # A second owner of the same array: two associations over one array.
    s.add_time_series(2, "Gen", C, sts("a", [1.0]))
    s.add_time_series(3, "Attr", S, sts("b", [2.0]))
    lines = shown(s)
    assert lines[1] == "Time series: 3 associations over 2 distinct arrays"
    assert lines[3] == "Owners with time series: 2 components, 1 supplemental attribute"


def test_layout_of_the_kind_lines():
    # 100 single series, 8 step series and 20 forecasts over 128 arrays, 108 component owners,
    # 12 attachments and 5 edges.
    s = Store.create(in_memory=True)
    for i in range(100):
        s.add_time_series(i, "Gen", C, sts("load", [float(i)]))
    for i in range(8):
        s.add_time_series(100 + i, "Line", C, PersistentTimeSeries([T0], np.array([1000.0 + i]), "rating"))
    for i in range(20):
        s.add_time_series(i, "Gen", C, Deterministic(T0, "PT1H", "PT1H", "PT1H", 1, np.full((1, 1), 2000.0 + i), "fc"))
    s.add_supplemental_attribute_associations(
        [SupplementalAttributeAssociation(i, "Gen", 1000 + i, "Attr") for i in range(12)])
    s.add_parent_child_associations([ParentChildAssociation(i, "Gen", i + 1, "Bus") for i in range(5)])
    assert shown(s) == [
        "Store: in-memory (read-write)",
        "Time series: 128 associations over 128 distinct arrays",
        "  SingleTimeSeries" + " " * 6 + "100",
        "  PersistentTimeSeries" + " " * 4 + "8",
        "  Deterministic" + " " * 10 + "20",
        "Owners with time series: 108 components, 0 supplemental attributes",
        "Supplemental attribute attachments: 12",
        "Parent/child edges: 5",
    ]


def test_derived_views_come_after_single_series():
    s = Store.create(in_memory=True)
    s.add_time_series(1, "Gen", C, sts("a", np.arange(4.0)))
    s.transform_single_time_series("PT2H", "PT1H")
    lines = shown(s)
    assert lines[1:4] == ["Time series: 2 associations over 1 distinct array",
                          "  SingleTimeSeries               1",
                          "  DeterministicSingleTimeSeries  1"]
    assert len("  DeterministicSingleTimeSeries") == 31  # two blanks and a 29-character name column


def test_default_destination_is_standard_output(capsys):
    s = Store.create(in_memory=True)
    assert s.show() is None
    assert s.show(file=None) is None
    out = capsys.readouterr().out
    assert out.count("Store: in-memory (read-write)\n") == 2 and out.endswith("Parent/child edges: 0\n")


def test_file_buffer_receives_everything(capsys):
    s = Store.create(in_memory=True)
    buf = io.StringIO()
    s.show(file=buf)
    assert capsys.readouterr().out == "" and buf.getvalue().startswith("Store: in-memory")


def test_errors():
    s = Store.create(in_memory=True)
    with pytest.raises(TypeError):
        s.show(io.StringIO())  # keyword-only
    with pytest.raises(AttributeError):
        s.show(file=object())  # print's own error passes through

    class Reentrant(io.StringIO):
        def write(self, text):
            s.clear_time_series()  # a write method while show holds the shared borrow

    with pytest.raises(RuntimeError) as e:
        s.show(file=Reentrant())
    assert str(e.value) == "Already borrowed"
    s.close()
    buf = io.StringIO()
    with pytest.raises(vellumar.TimeSeriesError) as e:
        s.show(file=buf)
    assert str(e.value) == "store is closed" and buf.getvalue() == ""
