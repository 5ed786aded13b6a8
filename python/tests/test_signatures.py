"""Every public callable's text signature names exactly the keywords its parser accepts.

The table is built from the module itself: its functions, the constructor of every class that has
one and every method and class method of every public class. A keyword counts as accepted when a
call that gives only it is refused for anything but the keyword's name; the module refuses an
unknown keyword with its own TypeError, before it converts any argument.
"""
import datetime as dt
import inspect
import warnings

import numpy as np
import pytest

import vellumar
from vellumar import (Deterministic, NonSequentialTimeSeries, OwnerCategory, PersistentTimeSeries, Probabilistic,
                      Scenarios, SingleTimeSeries, Store, TimeSeriesType)

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
H = dt.timedelta(hours=1)
BOGUS = "no_such_keyword"
METHOD_KINDS = ("method_descriptor", "classmethod_descriptor")
KEYWORD_KINDS = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)


class Probe:
    """An argument value that no conversion of the module accepts."""


def public_classes():
    # The exception classes are among them; they add no members and no signature of their own.
    return {name: obj for name, obj in vars(vellumar).items() if isinstance(obj, type) and not name.startswith("_")}


def public_callables():
    """(label, class name or None, member name or None) for every public callable: a module
    function (no class), a constructor (no member), or a method or class method."""
    rows = [(name, None, name) for name, obj in vars(vellumar).items()
            if not name.startswith("_") and not isinstance(obj, type) and callable(obj)]
    for name, cls in public_classes().items():
        if cls.__text_signature__ is not None:
            rows.append((name + "()", name, None))
        rows += [(name + "." + member, name, member) for member, attr in vars(cls).items()
                 if type(attr).__name__ in METHOD_KINDS]
    return rows


def signature_of(class_name, member):
    """The text signature of a callable, read without making an instance."""
    if class_name is None:
        return inspect.signature(getattr(vellumar, member))
    cls = public_classes()[class_name]
    return inspect.signature(cls if member is None else getattr(cls, member))


def keywords_of(class_name, member):
    return {p.name for p in signature_of(class_name, member).parameters.values() if p.kind in KEYWORD_KINDS}


CALLABLES = public_callables()


def instance_of(class_name):
    """A fresh object of the class, with a store holding one static series and one forecast."""
    store = Store.create(in_memory=True)
    store.add_time_series(1, "Gen", OwnerCategory.Component, SingleTimeSeries(T0, "PT1H", np.zeros(3), "s"))
    store.add_time_series(1, "Gen", OwnerCategory.Component,
                          Deterministic(T0, "PT1H", "PT2H", "PT1H", 2, np.zeros((2, 2)), "d"))
    stamps = [T0, T0 + H]
    makers = {
        "Store": lambda: store,
        "Transaction": store.transaction,
        "StaticReader": lambda: store.build_static_reader("PT1H"),
        "ForecastReader": lambda: store.build_forecast_reader(TimeSeriesType.Deterministic, "PT1H"),
        "SingleTimeSeries": lambda: SingleTimeSeries(T0, "PT1H", np.zeros(3), "s"),
        "NonSequentialTimeSeries": lambda: NonSequentialTimeSeries(stamps, np.zeros(2), "n"),
        "PersistentTimeSeries": lambda: PersistentTimeSeries(stamps, np.zeros(2), "p"),
        "Deterministic": lambda: Deterministic(T0, "PT1H", "PT2H", "PT1H", 2, np.zeros((2, 2)), "d"),
        "Probabilistic": lambda: Probabilistic(T0, "PT1H", "PT2H", "PT1H", 2, [0.5], np.zeros((1, 2, 2)), "p"),
        "Scenarios": lambda: Scenarios(T0, "PT1H", "PT1H", "PT1H", 2, np.zeros((3, 1, 2)), "sc"),
    }
    return makers[class_name]()


def resolve(class_name, member):
    """The callable itself: a module function, a class, or a member bound to a fresh instance."""
    if class_name is None:
        return getattr(vellumar, member)
    cls = public_classes()[class_name]
    if member is None:
        return cls
    if type(vars(cls)[member]).__name__ == "classmethod_descriptor":
        return getattr(cls, member)
    return getattr(instance_of(class_name), member)


def refused_keyword(fn, keyword):
    """The TypeError text when a call giving only `keyword` is refused for its name, else None."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fn(**{keyword: Probe()})
    except TypeError as e:
        text = str(e)
        if "takes no keyword arguments" in text or (repr(keyword) in text and "keyword argument" in text):
            return text
    except Exception:
        pass
    return None


# Every keyword any signature of the module names: each callable must refuse those it does not name.
ALL_KEYWORDS = sorted(set().union(*(keywords_of(c, m) for _, c, m in CALLABLES)))


def test_the_table_covers_every_kind_of_callable():
    labels = {label for label, _, _ in CALLABLES}
    assert {"encode_element_values", "SingleTimeSeries()", "SingleTimeSeries.from_values", "Store.create",
            "Store.list_metadata", "Store.build_static_reader", "Transaction.__exit__", "StaticReader.group_values",
            "ForecastReader.entry_values", "SupplementalAttributeAssociation()"} <= labels
    # Every method of Store is there, and the keyword list is not trivially small.
    assert sum(label.startswith("Store.") for label in labels) > 80
    assert {"owner_id", "features_exact", "time_reference", "window_start", "leading_dims"} <= set(ALL_KEYWORDS)


@pytest.mark.parametrize("label,class_name,member", CALLABLES, ids=[row[0] for row in CALLABLES])
def test_text_signature_names_exactly_the_accepted_keywords(label, class_name, member):
    named = keywords_of(class_name, member)
    fn = resolve(class_name, member)
    # An unknown keyword gets the module's own wording (or, for members without keyword arguments,
    # the interpreter's "takes no keyword arguments").
    text = refused_keyword(fn, BOGUS)
    assert text is not None, f"{label} did not refuse an unknown keyword"
    if "takes no keyword arguments" in text:
        assert not named, f"{label} takes no keywords but its signature names {sorted(named)}"
    else:
        assert f"got an unexpected keyword argument '{BOGUS}'" in text
    accepted = {k for k in ALL_KEYWORDS if refused_keyword(fn, k) is None}
    assert accepted == named, f"{label}: the parser accepts {sorted(accepted)}, the signature names {sorted(named)}"
