#!/usr/bin/env python3
"""Validates Adaptive Cards against the official JSON schema of the version each card declares.

Usage: validate_card.py SCHEMA_DIR CARD.json...

Each CARD.json holds one Adaptive Card (the "content" of a message attachment). Its "version"
picks SCHEMA_DIR/adaptive-card-<version>.json. Exits 0 when every card is valid, 1 with one line
per fault on standard error otherwise, 2 when the validator itself cannot run.
"""
import json
import os
import sys

try:
    import jsonschema
except ImportError:
    sys.stderr.write("python3-jsonschema is missing: run scripts/install-deps.sh\n")
    sys.exit(2)


def faults(schema_dir, path):
    with open(path, encoding="utf-8") as f:
        card = json.load(f)
    version = card.get("version") if isinstance(card, dict) else None
    schema_path = os.path.join(schema_dir, f"adaptive-card-{version}.json")
    if not isinstance(version, str) or not os.path.isfile(schema_path):
        return [f"{path}: no schema for the declared version {version!r}"]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    validator = jsonschema.Draft6Validator(schema, format_checker=jsonschema.FormatChecker())
    return [
        f"{path}: at /{'/'.join(str(p) for p in e.absolute_path)}: {e.message}"
        for e in validator.iter_errors(card)
    ]


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    found = [fault for path in argv[2:] for fault in faults(argv[1], path)]
    for fault in found:
        sys.stderr.write(fault + "\n")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
