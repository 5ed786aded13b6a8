
import pytest

import vellumar
from vellumar import Store

Invalid = vellumar.InvalidParameterError


def test_signatures():
    assert Store.get_store_attribute.__text_signature__ == "($self, key)"
    assert Store.set_store_attribute.__text_signature__ == "($self, key, value)"
    assert Store.list_store_attributes.__text_signature__ == "($self)"
    assert Store.remove_store_attribute.__text_signature__ == "($self, key)"


def test_set_get_replace_and_list(store):
    assert store.get_store_attribute("missing") is None
    assert store.list_store_attributes() == {}
    store.set_store_attribute("built_by", "")
    assert store.get_store_attribute("built_by") == ""
    store.set_store_attribute("source", "a")
    store.set_store_attribute("source", "b")
    store.set_store_attribute("b", "2")
    store.set_store_attribute("a", "1")
    store.set_store_attribute("vellumar_version", "1")  # no dot: an ordinary key
    store.set_store_attribute("Vellumar.x", "y")  # another case: an ordinary key
    listed = store.list_store_attributes()
    assert listed == {"Vellumar.x": "y", "a": "1", "b": "2", "built_by": "", "source": "b", "vellumar_version": "1"}
    assert list(listed) == sorted(listed, key=lambda k: k.encode())
    assert not store.is_empty()


@pytest.mark.parametrize("member, args", [
    ("set_store_attribute", ("", "x")),
    ("remove_store_attribute", ("",)),
])
def test_empty_key_is_refused(store, member, args):
    with pytest.raises(Invalid) as e:
        getattr(store, member)(*args)
    assert str(e.value) == "store attribute key must not be empty"


@pytest.mark.parametrize("member, args", [
    ("set_store_attribute", ("vellumar.version", "1")),
    ("remove_store_attribute", ("vellumar.version",)),
])
def test_reserved_prefix_is_refused(store, member, args):
    with pytest.raises(Invalid) as e:
        getattr(store, member)(*args)
    assert str(e.value) == "store attribute key 'vellumar.version' uses the reserved 'vellumar.' prefix"
    # Reading a reserved key is not refused.
    assert store.get_store_attribute("vellumar.version") is None


def test_remove(store):
    assert store.remove_store_attribute("absent") is False
    store.set_store_attribute("k", "v")
    assert store.remove_store_attribute("k") is True
    assert store.remove_store_attribute("k") is False
    assert store.is_empty()


@pytest.mark.parametrize("call, argument", [
    (lambda s: s.set_store_attribute("k", 1), "value"),
    (lambda s: s.set_store_attribute(b"k", "v"), "key"),
    (lambda s: s.get_store_attribute(None), "key"),
    (lambda s: s.remove_store_attribute(3), "key"),
])
def test_wrong_argument_types_name_the_argument(store, call, argument):
    with pytest.raises(TypeError) as e:
        call(store)
    assert e.value.__notes__ == [f"while processing '{argument}'"]


def test_read_only_store_refuses_writes(tmp_path):
    path = str(tmp_path / "s.h5")
    with Store.create(path) as s:
        s.set_store_attribute("k", "v")
    with Store.open(path, read_only=True) as r:
        for call in (lambda: r.set_store_attribute("k", "w"), lambda: r.remove_store_attribute("absent")):
            with pytest.raises(vellumar.ReadOnlyStoreError) as e:
                call()
            assert str(e.value) == "store is read-only"
        assert r.get_store_attribute("k") == "v" and r.list_store_attributes() == {"k": "v"}
    # Attributes travel with the catalogue file.
    with Store.open(path) as again:
        assert again.get_store_attribute("k") == "v"


def test_transactions(store):
    store.begin_transaction()
    store.set_store_attribute("gone", "1")
    store.rollback_transaction()
    with store.transaction():
        store.set_store_attribute("kept", "1")
    assert store.list_store_attributes() == {"kept": "1"}


def test_closed_store_after_argument_errors(store):
    store.close()
    with pytest.raises(TypeError):
        store.set_store_attribute("k", 1)
    for call in (lambda: store.get_store_attribute("k"), lambda: store.set_store_attribute("", "x"),
                 store.list_store_attributes, lambda: store.remove_store_attribute("k")):
        with pytest.raises(vellumar.TimeSeriesError) as e:
            call()
        assert type(e.value) is vellumar.TimeSeriesError and str(e.value) == "store is closed"
