"""The interchange's embedded schema documents, checked by an independent validator.

The C++ tool `openapi_schema_dump` (built with the core's tests) writes the documents and a table
of sample rows with our validator's verdicts. This test checks every document against the JSON
Schema draft 2020-12 meta-schema and that `jsonschema` gives every sample row the same verdict.
It is skipped when `jsonschema` is missing or no build holds the tool; VELLUMAR_SCHEMA_DUMP may
name the tool explicitly.
"""
import json
import os
import pathlib
import subprocess

import pytest

jsonschema = pytest.importorskip("jsonschema")
referencing = pytest.importorskip("referencing")

ROOT = pathlib.Path(__file__).resolve().parents[2]
# Relative references resolve only under a scheme that urljoin knows; the base URI is arbitrary.
BASE = "http://vendored.invalid/"


def find_dump_tool():
    named = os.environ.get("VELLUMAR_SCHEMA_DUMP")
    if named:
        return pathlib.Path(named)
    found = sorted((ROOT / "build").glob("*/core/tests/openapi_schema_dump"), key=lambda p: p.stat().st_mtime)
    return found[-1] if found else None


@pytest.fixture(scope="module")
def dump(tmp_path_factory):
    tool = find_dump_tool()
    if tool is None or not tool.exists():
        pytest.skip("openapi_schema_dump is not built (make test-core builds it)")
    out = tmp_path_factory.mktemp("schemas")
    subprocess.run([str(tool), str(out)], check=True)
    return out


def documents(root):
    return {p.relative_to(root).as_posix(): json.loads(p.read_text()) for p in root.rglob("*.json")
            if p.name != "samples.json"}


def test_every_document_is_a_draft_2020_12_schema(dump):
    docs = documents(dump)
    assert len(docs) == 10
    for path, doc in docs.items():
        assert doc["$schema"] == "https://json-schema.org/draft/2020-12/schema", path
        jsonschema.Draft202012Validator.check_schema(doc)


def test_jsonschema_agrees_with_every_verdict(dump):
    docs = documents(dump)
    registry = referencing.Registry().with_resources(
        (BASE + path, referencing.Resource.from_contents(doc, default_specification=referencing.jsonschema.DRAFT202012))
        for path, doc in docs.items())
    samples = json.loads((dump / "samples.json").read_text())
    assert samples
    for sample in samples:
        validator = jsonschema.Draft202012Validator({"$ref": BASE + sample["path"]}, registry=registry)
        assert validator.is_valid(sample["row"]) == sample["valid"], (sample["path"], sample["row"])
    assert {s["valid"] for s in samples} == {True, False}
