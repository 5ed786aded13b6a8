import inspect

import pytest

from vellumar import ParentChildAssociation, SupplementalAttributeAssociation

CLASSES = [SupplementalAttributeAssociation, ParentChildAssociation]
FIELDS = {
    SupplementalAttributeAssociation: ("component_id", "component_type", "attribute_id", "attribute_type"),
    ParentChildAssociation: ("parent_id", "parent_type", "child_id", "child_type"),
}


@pytest.mark.parametrize("cls", CLASSES)
def test_fields_by_position_and_keyword(cls):
    names = FIELDS[cls]
    a = cls(7, "Generator", -3, "Bus")
    b = cls(**dict(zip(names, (7, "Generator", -3, "Bus"))))
    assert [getattr(a, n) for n in names] == [7, "Generator", -3, "Bus"]
    assert a == b and not (a != b) and hash(a) == hash(b)
    assert a.id is None
    assert len({a, b}) == 1
    assert list(inspect.signature(cls).parameters) == list(names)


@pytest.mark.parametrize("cls", CLASSES)
def test_the_hash_is_sip13_over_the_fields(cls):
    # The byte string 01..00 'a' FF 02..00 'b' FF under SipHash-1-3 with the zero key.
    assert hash(cls(1, "a", 2, "b")) == 8202017522430883693


def test_both_classes_hash_alike_but_never_compare_equal():
    s = SupplementalAttributeAssociation(1, "Gen", 2, "Bus")
    p = ParentChildAssociation(1, "Gen", 2, "Bus")
    assert hash(s) == hash(p)
    assert (s == p) is False and (s != p) is True
    assert s != (1, "Gen", 2, "Bus")


@pytest.mark.parametrize(
    "other",
    [(1, "Gen", 2, "Bux"), (1, "gen", 2, "Bus"), (2, "Bus", 1, "Gen"), (1, "Gen", 3, "Bus")],
)
def test_any_field_makes_a_difference(other):
    a = ParentChildAssociation(1, "Gen", 2, "Bus")
    b = ParentChildAssociation(*other)
    assert a != b and not (a == b)


def test_ordering_is_refused():
    a = SupplementalAttributeAssociation(1, "a", 2, "b")
    with pytest.raises(TypeError):
        a < a  # noqa: B015


def test_repr_quotes_type_names_and_hides_id():
    a = SupplementalAttributeAssociation(-1, 'Gen"1', 2, "tab\there\\")
    assert repr(a) == (
        'SupplementalAttributeAssociation(component_id=-1, component_type="Gen\\"1", attribute_id=2, '
        'attribute_type="tab\\there\\\\")'
    )
    assert repr(ParentChildAssociation(1, "G", 2, "B")) == (
        'ParentChildAssociation(parent_id=1, parent_type="G", child_id=2, child_type="B")'
    )


@pytest.mark.parametrize(
    "args, exc, note",
    [
        ((2**63, "a", 1, "b"), OverflowError, "component_id"),
        ((1, "a", -(2**63) - 1, "b"), OverflowError, "attribute_id"),
        ((1.0, "a", 1, "b"), TypeError, "component_id"),
        ((1, None, 1, "b"), TypeError, "component_type"),
        ((1, "a", 1, b"b"), TypeError, "attribute_type"),
    ],
)
def test_argument_refusals_name_the_argument(args, exc, note):
    with pytest.raises(exc) as e:
        SupplementalAttributeAssociation(*args)
    assert f"while processing '{note}'" in e.value.__notes__


def test_type_name_refusal_texts():
    with pytest.raises(TypeError) as e:
        ParentChildAssociation(1, None, 2, "b")
    assert str(e.value) == "'None' is not an instance of 'str'"
    with pytest.raises(TypeError) as e:
        ParentChildAssociation(1, "a", 2, 3)
    assert str(e.value) == "'int' object is not an instance of 'str'"
    assert e.value.__notes__ == ["while processing 'child_type'"]


def test_extreme_and_boolean_ids_are_accepted():
    a = ParentChildAssociation(-(2**63), "x", 2**63 - 1, "y")
    assert (a.parent_id, a.child_id) == (-(2**63), 2**63 - 1)
    assert ParentChildAssociation(True, "x", 0, "y").parent_id == 1


def test_missing_argument():
    with pytest.raises(TypeError):
        ParentChildAssociation(1, "a", 2)


def test_the_hash_is_never_minus_one():
    # Python reserves -1; whatever the fields, hash() never answers it.
    assert all(hash(SupplementalAttributeAssociation(i, "t", -i, "u")) != -1 for i in range(2000))


def test_attributes_are_read_only():
    a = SupplementalAttributeAssociation(1, "a", 2, "b")
    with pytest.raises(AttributeError):
        a.component_id = 3


def test_docstrings():
    assert SupplementalAttributeAssociation.__text_signature__ == (
        "(component_id, component_type, attribute_id, attribute_type)"
    )
    assert ParentChildAssociation.__text_signature__ == "(parent_id, parent_type, child_id, child_type)"
    assert SupplementalAttributeAssociation.id.__doc__.startswith("The catalog row's id, or None")
