#!/usr/bin/python3
"""Runs `dvaudio info --json` over the fixtures, the bundled sample, a file
that does not exist and an empty file, and validates what it prints
against the schema.

usage: check_schema.py DVAUDIO SCHEMA DATA_DIR SAMPLES_DIR
"""
import glob
import json
import os
import subprocess
import sys
import tempfile

import jsonschema

dvaudio, schema_path, data, samples = sys.argv[1:5]
with open(schema_path) as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
with tempfile.TemporaryDirectory() as tmp:
    empty = os.path.join(tmp, "empty.dv")
    open(empty, "wb").close()
    inputs = sorted(glob.glob(os.path.join(data, "*.dv"))) + [os.path.join(samples, "sample.dv"), empty,
                                                               os.path.join(tmp, "missing.dv")]
    out = subprocess.run([dvaudio, "info", "--json", "--frames"] + inputs, capture_output=True, check=False)
    report = json.loads(out.stdout)
    jsonschema.validate(report, schema, cls=jsonschema.Draft202012Validator)
    if len(report) != len(inputs):
        sys.exit(f"{len(report)} objects for {len(inputs)} inputs")
    for path in [empty, os.path.join(tmp, "missing.dv")]:
        entry = next(r for r in report if r["file"] == path)
        if entry["error"] is None:
            sys.exit(f"{path}: no error")
print(f"1 passed, 0 failed: {len(inputs)} reports valid")
