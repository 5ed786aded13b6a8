import pytest

from vellumar import Store


@pytest.fixture
def store():
    """An empty in-memory store, closed after the test."""
    s = Store.create(in_memory=True)
    yield s
    s.close()
