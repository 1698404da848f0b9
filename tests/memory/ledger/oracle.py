# The canonical-text oracle of the ledger's hash tests: reads JSON values,
# one a line, and prints per value the SHA-256 of its canonical text as
# Python's json module writes it (members sorted, no white space, non-ASCII
# raw). Only values without doubles that Python spells otherwise are given.
import hashlib
import json
import sys

for line in sys.stdin:
    value = json.loads(line)
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    print(hashlib.sha256(text.encode("utf-8")).hexdigest())
