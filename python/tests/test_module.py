import vellumar


def test_version_and_docstring():
    assert vellumar.__version__ == "0.14.1"
    assert vellumar.__doc__ == ""
