"""The README's Python examples run as written, one after the other, in a fresh folder."""
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_readme_examples_run_in_order(tmp_path, monkeypatch):
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)
    assert blocks, "the README has Python examples"
    monkeypatch.chdir(tmp_path)
    namespace = {}
    # The examples continue one another: a block indented by four spaces goes on inside the `with`
    # block the one before it opened.
    source = ""
    for block in blocks:
        source += block
    exec(compile(source, str(README), "exec"), namespace)
    assert (tmp_path / "grid.h5").is_file() and (tmp_path / "grid.h5.sqlite").is_file()
