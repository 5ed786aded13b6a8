
import pytest

import vellumar
from vellumar import ParentChildAssociation as Edge
from vellumar import Store
from vellumar import SupplementalAttributeAssociation as Attachment

Duplicate = vellumar.DuplicateAssociationError

ATTACHMENT_FILTER = "($self, *, component_id=None, component_types=None, attribute_id=None, attribute_types=None)"
EDGE_FILTER = "($self, *, parent_id=None, parent_types=None, child_id=None, child_types=None)"
ATTACHMENT_FAMILY = ["has_supplemental_attribute_association", "list_supplemental_attribute_associations",
                     "list_supplemental_attribute_ids", "list_components_with_attributes",
                     "count_supplemental_attribute_associations", "count_supplemental_attributes",
                     "count_components_with_attributes", "remove_supplemental_attribute_associations"]
EDGE_FAMILY = ["has_parent_child_association", "list_parent_child_associations", "list_children", "list_parents",
               "count_parent_child_associations", "remove_parent_child_associations"]


@pytest.fixture
def attached(store):
    # Component 3 (Gen) carries attributes 7 and 9; component 4 (Load) carries 7 and 8.
    store.add_supplemental_attribute_associations([
        Attachment(3, "Gen", 9, "Geo"), Attachment(4, "Load", 8, "Cost"), Attachment(3, "Gen", 7, "Cost"),
        Attachment(4, "Load", 7, "Cost")])
    return store


def test_signatures():
    for name in ATTACHMENT_FAMILY:
        assert getattr(Store, name).__text_signature__ == ATTACHMENT_FILTER, name
    for name in EDGE_FAMILY:
        assert getattr(Store, name).__text_signature__ == EDGE_FILTER, name
    for name in ("add_supplemental_attribute_association", "add_parent_child_association"):
        assert getattr(Store, name).__text_signature__ == "($self, association)"
    for name in ("add_supplemental_attribute_associations", "add_parent_child_associations"):
        assert getattr(Store, name).__text_signature__ == "($self, associations)"
    for name in ("replace_supplemental_attribute_component_id", "replace_parent_child_component_id"):
        assert getattr(Store, name).__text_signature__ == "($self, old_id, new_id)"
    for name in ("supplemental_attribute_summary", "supplemental_attribute_counts_by_type"):
        assert getattr(Store, name).__text_signature__ == "($self)"


def test_add_one_returns_the_id_and_ignores_the_objects_id(store):
    a = Attachment(3, "Gen", 7, "Cost")
    new_id = store.add_supplemental_attribute_association(a)
    assert isinstance(new_id, int) and a.id is None
    [row] = store.list_supplemental_attribute_associations()
    assert row == a and row.id == new_id
    assert store.remove_supplemental_attribute_associations() == 1
    again = store.add_supplemental_attribute_association(row)
    assert again > new_id and row.id == new_id


def test_listing_and_ids_in_order(attached):
    rows = attached.list_supplemental_attribute_associations()
    assert [(r.component_id, r.attribute_id) for r in rows] == [(3, 9), (4, 8), (3, 7), (4, 7)]
    assert [r.id for r in rows] == sorted(r.id for r in rows)
    assert attached.list_supplemental_attribute_ids(component_id=3) == [7, 9]
    assert attached.list_components_with_attributes(attribute_id=7) == [3, 4]
    assert attached.count_supplemental_attributes() == 3
    assert attached.count_components_with_attributes(attribute_types=["Geo"]) == 1


@pytest.mark.parametrize("kwargs, pairs", [
    ({}, [(3, 9), (4, 8), (3, 7), (4, 7)]),
    ({"component_id": 4}, [(4, 8), (4, 7)]),
    ({"attribute_id": 7}, [(3, 7), (4, 7)]),
    ({"component_types": ("Gen",)}, [(3, 9), (3, 7)]),
    ({"component_types": ["gen"]}, []),
    ({"component_types": ["Gen", "Gen", "Load"]}, [(3, 9), (4, 8), (3, 7), (4, 7)]),
    ({"component_id": 4, "attribute_types": ["Cost"]}, [(4, 8), (4, 7)]),
    ({"component_id": 3, "attribute_types": ["Geo"]}, [(3, 9)]),
    ({"component_id": 3, "component_types": []}, []),
    ({"attribute_types": []}, []),
    ({"component_id": -1}, []),
])
def test_filter_family(attached, kwargs, pairs):
    rows = attached.list_supplemental_attribute_associations(**kwargs)
    assert [(r.component_id, r.attribute_id) for r in rows] == pairs
    assert attached.has_supplemental_attribute_association(**kwargs) is bool(pairs)
    assert attached.count_supplemental_attribute_associations(**kwargs) == len(pairs)
    assert attached.remove_supplemental_attribute_associations(**kwargs) == len(pairs)
    assert attached.count_supplemental_attribute_associations() == 4 - len(pairs)


@pytest.mark.parametrize("kwargs, argument, error", [
    ({"component_types": "Gen"}, "component_types", TypeError),
    ({"attribute_types": {"Cost"}}, "attribute_types", TypeError),
    ({"attribute_types": ["Cost", 3]}, "attribute_types", TypeError),
    ({"component_id": 2 ** 63}, "component_id", OverflowError),
    ({"attribute_id": 1.0}, "attribute_id", TypeError),
])
def test_filter_argument_errors(store, kwargs, argument, error):
    for member in ATTACHMENT_FAMILY:
        with pytest.raises(error) as e:
            getattr(store, member)(**kwargs)
        assert e.value.__notes__ == [f"while processing '{argument}'"]
    with pytest.raises(TypeError):
        store.list_supplemental_attribute_associations(3)  # keyword-only


def test_element_error_text(store):
    with pytest.raises(TypeError) as e:
        store.count_supplemental_attributes(attribute_types=["Cost", 3])
    assert str(e.value) == "'int' object is not an instance of 'str'"


def test_duplicates(attached):
    with pytest.raises(Duplicate) as e:
        attached.add_supplemental_attribute_association(Attachment(3, "Other", 7, "Other"))
    assert str(e.value) == "attribute 7 is already attached to component 3"
    before = attached.list_supplemental_attribute_associations()
    with pytest.raises(Duplicate):
        attached.add_supplemental_attribute_associations([Attachment(5, "A", 1, "B"), Attachment(5, "C", 1, "D")])
    assert attached.list_supplemental_attribute_associations() == before
    assert attached.count_supplemental_attribute_associations() == 4


def test_bulk_add(store):
    assert store.add_supplemental_attribute_associations([]) == []
    ids = store.add_supplemental_attribute_associations((Attachment(1, "A", 2, "B"), Attachment(1, "A", 3, "B")))
    assert ids == sorted(ids) and len(ids) == 2
    # Records read from one store go to another with that store's ids.
    other = Store.create(in_memory=True)
    other.add_supplemental_attribute_association(Attachment(9, "X", 9, "Y"))
    copied = other.add_supplemental_attribute_associations(store.list_supplemental_attribute_associations())
    assert [r.id for r in other.list_supplemental_attribute_associations()][1:] == copied


@pytest.mark.parametrize("value, message", [
    ("abc", "a str is not accepted where a sequence is expected"),
    ({Attachment(1, "A", 2, "B")}, "'set' object is not an instance of 'Sequence'"),
    ([Edge(1, "A", 2, "B")], "'ParentChildAssociation' object is not an instance of "
                             "'SupplementalAttributeAssociation'"),
    ([None], "'None' is not an instance of 'SupplementalAttributeAssociation'"),
])
def test_bulk_add_argument_errors(store, value, message):
    with pytest.raises(TypeError) as e:
        store.add_supplemental_attribute_associations(value)
    assert str(e.value) == message and e.value.__notes__ == ["while processing 'associations'"]


def test_add_one_argument_error(store):
    with pytest.raises(TypeError) as e:
        store.add_supplemental_attribute_association(None)
    assert str(e.value) == "'None' is not an instance of 'SupplementalAttributeAssociation'"
    assert e.value.__notes__ == ["while processing 'association'"]


def test_replace_component_id():
    s = Store.create(in_memory=True)
    s.add_supplemental_attribute_associations([Attachment(4, "A", 7, "T"), Attachment(4, "A", 8, "T"),
                                               Attachment(5, "B", 9, "T")])
    assert s.replace_supplemental_attribute_component_id(4, 4) == 2
    assert s.replace_supplemental_attribute_component_id(6, 5) == 0
    assert s.replace_supplemental_attribute_component_id(old_id=4, new_id=5) == 2
    assert sorted((r.component_id, r.component_type, r.attribute_id)
                  for r in s.list_supplemental_attribute_associations()) == [(5, "B", 7), (5, "B", 8), (5, "B", 9)]
    # Onto a component that carries nothing: the rows keep their own type name.
    assert s.replace_supplemental_attribute_component_id(5, 10) == 3
    assert {r.component_type for r in s.list_supplemental_attribute_associations()} == {"B"}


def test_replace_onto_a_carried_attribute_changes_nothing():
    s = Store.create(in_memory=True)
    s.add_supplemental_attribute_associations([Attachment(4, "A", 7, "T"), Attachment(4, "A", 8, "T"),
                                               Attachment(5, "B", 7, "T")])
    with pytest.raises(Duplicate) as e:
        s.replace_supplemental_attribute_component_id(4, 5)
    assert str(e.value) == "component 5 already carries an attribute that component 4 carries"
    assert s.list_supplemental_attribute_ids(component_id=4) == [7, 8]


def test_summaries(store):
    assert store.supplemental_attribute_summary() == []
    assert store.supplemental_attribute_counts_by_type() == []
    store.add_supplemental_attribute_associations([
        Attachment(1, "Load", 1, "Geo"), Attachment(2, "Gen", 1, "Geo"), Attachment(3, "Gen", 1, "Cost"),
        Attachment(4, "Gen", 2, "Geo")])
    summary = store.supplemental_attribute_summary()
    assert summary == [{"component_type": "Gen", "attribute_type": "Cost", "count": 1},
                       {"component_type": "Gen", "attribute_type": "Geo", "count": 2},
                       {"component_type": "Load", "attribute_type": "Geo", "count": 1}]
    assert list(summary[0]) == ["component_type", "attribute_type", "count"]
    assert store.supplemental_attribute_counts_by_type() == [("Cost", 1), ("Geo", 3)]


def test_edges():
    s = Store.create(in_memory=True)
    first = s.add_parent_child_association(Edge(1, "Gen", 2, "Bus"))
    s.add_parent_child_association(Edge(2, "Bus", 1, "Gen"))
    s.add_parent_child_associations([Edge(3, "Gen", 3, "Gen"), Edge(1, "Gen", 5, "Bus")])
    with pytest.raises(Duplicate) as e:
        s.add_parent_child_association(Edge(1, "X", 2, "Y"))
    assert str(e.value) == "component 1 is already the parent of component 2"
    rows = s.list_parent_child_associations()
    assert [(r.parent_id, r.child_id) for r in rows] == [(1, 2), (2, 1), (3, 3), (1, 5)] and rows[0].id == first
    assert s.list_children(parent_id=1) == [2, 5]
    assert s.list_parents(child_id=1) == [2]
    assert s.list_parents(parent_id=1) == [1]
    assert s.list_parents(parent_types=[]) == [] and s.count_parent_child_associations(child_types=[]) == 0
    assert s.has_parent_child_association(child_types=["Gen"], parent_id=3)
    assert s.count_parent_child_associations(parent_types=["Gen"]) == 3
    assert s.remove_parent_child_associations(parent_id=1, child_id=5) == 1
    assert s.remove_parent_child_associations() == 3 and s.list_parent_child_associations() == []


def test_edge_argument_errors(store):
    with pytest.raises(TypeError) as e:
        store.list_children(child_types="Bus")
    assert str(e.value) == "a str is not accepted where a sequence is expected"
    assert e.value.__notes__ == ["while processing 'child_types'"]
    with pytest.raises(TypeError) as e:
        store.add_parent_child_association(Attachment(1, "A", 2, "B"))
    assert str(e.value) == "'SupplementalAttributeAssociation' object is not an instance of 'ParentChildAssociation'"


def test_edge_bulk_add_is_all_or_nothing(store):
    assert store.add_parent_child_associations([]) == []
    store.add_parent_child_association(Edge(1, "A", 2, "B"))
    with pytest.raises(Duplicate):
        store.add_parent_child_associations([Edge(7, "A", 8, "B"), Edge(7, "C", 8, "D")])
    assert store.count_parent_child_associations() == 1


def test_edge_rewrites():
    s = Store.create(in_memory=True)
    s.add_parent_child_associations([Edge(4, "A", 9, "X"), Edge(7, "X", 4, "A"), Edge(5, "B", 8, "X")])
    assert s.replace_parent_child_component_id(4, 4) == 2
    assert s.replace_parent_child_component_id(4, 5) == 2
    edges = sorted((r.parent_id, r.parent_type, r.child_id, r.child_type) for r in s.list_parent_child_associations())
    assert edges == [(5, "B", 8, "X"), (5, "B", 9, "X"), (7, "X", 5, "B")]

    t = Store.create(in_memory=True)
    t.add_parent_child_associations([Edge(4, "A", 9, "X"), Edge(5, "B", 9, "X")])
    with pytest.raises(Duplicate) as e:
        t.replace_parent_child_component_id(4, 5)
    assert str(e.value) == "rewriting component 4 to 5 would duplicate an edge"
    assert sorted((r.parent_id, r.child_id) for r in t.list_parent_child_associations()) == [(4, 9), (5, 9)]

    u = Store.create(in_memory=True)
    u.add_parent_child_association(Edge(4, "A", 5, "B"))
    assert u.replace_parent_child_component_id(4, 5) == 1
    [only] = u.list_parent_child_associations()
    assert (only.parent_id, only.child_id) == (5, 5)


def test_read_only_store(tmp_path):
    path = str(tmp_path / "s.h5")
    with Store.create(path) as s:
        s.add_supplemental_attribute_association(Attachment(1, "A", 2, "B"))
        s.add_parent_child_association(Edge(1, "A", 2, "B"))
    with Store.open(path, read_only=True) as r:
        for call in (lambda: r.add_supplemental_attribute_associations([]),
                     lambda: r.add_parent_child_associations([]),
                     lambda: r.add_supplemental_attribute_association(Attachment(5, "A", 6, "B")),
                     lambda: r.remove_supplemental_attribute_associations(component_id=99),
                     lambda: r.replace_parent_child_component_id(1, 1)):
            with pytest.raises(vellumar.ReadOnlyStoreError) as e:
                call()
            assert str(e.value) == "store is read-only"
        assert r.count_supplemental_attribute_associations() == 1 and r.list_children() == [2]


def test_transactions(store):
    store.begin_transaction()
    store.add_supplemental_attribute_association(Attachment(1, "A", 2, "B"))
    store.add_parent_child_association(Edge(1, "A", 2, "B"))
    store.rollback_transaction()
    assert store.count_supplemental_attribute_associations() == 0 and store.count_parent_child_associations() == 0
    with store.transaction():
        store.add_parent_child_association(Edge(1, "A", 2, "B"))
    assert store.count_parent_child_associations() == 1


def test_closed_store_after_argument_errors(store):
    store.close()
    with pytest.raises(TypeError):
        store.list_children(child_types="x")
    with pytest.raises(TypeError):
        store.add_supplemental_attribute_associations("x")
    with pytest.raises(OverflowError):
        store.replace_parent_child_component_id(1, 2 ** 64)
    for member in ATTACHMENT_FAMILY + EDGE_FAMILY + ["supplemental_attribute_summary",
                                                     "supplemental_attribute_counts_by_type"]:
        with pytest.raises(vellumar.TimeSeriesError) as e:
            getattr(store, member)()
        assert type(e.value) is vellumar.TimeSeriesError and str(e.value) == "store is closed"
    with pytest.raises(vellumar.TimeSeriesError):
        store.add_parent_child_associations([])
