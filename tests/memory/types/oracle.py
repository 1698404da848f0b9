"""Independent answers for the memory type tests.

timestamps FILE: one candidate per line; prints "shape", "invalid" or
"<seconds> <nanoseconds>" since the Unix epoch, judged by datetime.
canonical FILE [KEY]: one JSON text per line; prints it with keys sorted, no
white space and non-ASCII kept, after dropping the top-level member KEY.
"""
import datetime
import json
import sys

EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def strict_shape(text):
    if len(text) < 20 or not text.isascii():
        return False
    if text[4] != "-" or text[7] != "-" or text[10] != "T" or text[13] != ":" or text[16] != ":":
        return False
    if text[-1] != "Z":
        return False
    if len(text) == 20:
        return True
    return 22 <= len(text) <= 30 and text[19] == "." and all(c in "0123456789" for c in text[20:-1])


def timestamp(text):
    if not strict_shape(text):
        return "shape"
    fields = [text[0:4], text[5:7], text[8:10], text[11:13], text[14:16], text[17:19]]
    if not all(all(c in "0123456789" for c in f) for f in fields):
        return "invalid"
    try:
        moment = datetime.datetime(*map(int, fields), tzinfo=datetime.timezone.utc)
    except ValueError:
        return "invalid"
    delta = moment - EPOCH
    seconds = delta.days * 86400 + delta.seconds
    fraction = text[20:-1] if len(text) > 20 else ""
    nanoseconds = int(fraction.ljust(9, "0")) if fraction else 0
    return f"{seconds} {nanoseconds}"


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as handle:
        lines = handle.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    out = []
    for line in lines:
        if mode == "timestamps":
            out.append(timestamp(line))
        else:
            value = json.loads(line)
            if len(sys.argv) > 3:
                value.pop(sys.argv[3], None)
            out.append(json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
    sys.stdout.write("\n".join(out) + "\n")


main()
