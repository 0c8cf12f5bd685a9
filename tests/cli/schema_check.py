#!/usr/bin/python3
"""Validates JSON against one of the schemas of docs/schema with Debian's
python3-jsonschema (draft 2020-12).

    schema_check.py SCHEMA FILE          FILE is one JSON document
    schema_check.py --lines SCHEMA FILE  FILE holds one JSON object per line

Every schema beside SCHEMA is known by its file name, so that the stream's
schema can refer to the report's. Prints one line per error (the line of
the file, where in the document, what is wrong) and exits 1 when there is
any, 2 when the file or a line is no JSON at all.
"""

import json
import pathlib
import sys

import jsonschema
from jsonschema import Draft202012Validator


def validator(schema_path):
    schema_path = pathlib.Path(schema_path).resolve()
    store = {}
    for p in schema_path.parent.glob("*.schema.json"):
        store[p.as_uri()] = json.loads(p.read_text())
    schema = store[schema_path.as_uri()]
    Draft202012Validator.check_schema(schema)
    resolver = jsonschema.RefResolver(base_uri=schema_path.as_uri(), referrer=schema, store=store)
    return Draft202012Validator(schema, resolver=resolver,
                                format_checker=Draft202012Validator.FORMAT_CHECKER)


def place(number):
    return f"line {number}: " if number else ""


def main(argv):
    lines = argv[:1] == ["--lines"]
    if lines:
        argv = argv[1:]
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    v = validator(argv[0])
    text = pathlib.Path(argv[1]).read_text()
    if lines:
        if text and not text.endswith("\n"):
            print("the last line has no line end (a cut line)")
            return 2
        documents = list(enumerate(text.splitlines(), 1))
    else:
        documents = [(0, text)]
    errors = 0
    for number, doc in documents:
        try:
            value = json.loads(doc)
        except json.JSONDecodeError as e:
            print(f"{place(number)}no JSON: {e}")
            return 2
        for err in sorted(v.iter_errors(value), key=lambda e: list(e.absolute_path)):
            where = "/".join(str(p) for p in err.absolute_path)
            print(f"{place(number)}/{where}: {err.message}")
            errors += 1
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
