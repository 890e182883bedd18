#!/usr/bin/env python3
"""Probes one file with sondrix in every output format and checks that each output is well
formed and that json, flat and ini carry the same facts.

usage: formats_check.py SONDRIX FILE EXTRA_ARGS
Exits 0 when everything holds, else prints what failed and exits 1.
"""
import collections
import csv
import io
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

SHOW = ["-show_optional_fields", "always", "-show_format", "-show_streams", "-show_programs", "-show_stream_groups", "-show_chapters"]


def run(sondrix, path, fmt, extra):
    cmd = [sondrix, "-hide_banner", "-loglevel", "error", "-of", fmt] + SHOW + shlex.split(extra) + [path]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise AssertionError("%s exited %d: %s" % (fmt, p.returncode, p.stderr.decode(errors="replace")))
    return p.stdout


def norm_key(key):
    return re.sub(r"[^A-Za-z0-9]", "_", key)


def json_facts(doc):
    facts = collections.Counter()

    def walk(node):
        for key, value in node.items():
            if isinstance(value, dict):
                walk(value)
            elif isinstance(value, list):
                for item in value:
                    walk(item)
            else:
                facts[(norm_key(key), str(value))] += 1

    walk(doc)
    return facts


FLAT_ESCAPES = {"\\\\": "\\", '\\"': '"', "\\`": "`", "\\$": "$", "\\n": "\n", "\\r": "\r"}


def unescape(text, table):
    out, i = [], 0
    while i < len(text):
        pair = text[i:i + 2]
        if pair in table:
            out.append(table[pair])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def flat_facts(text):
    facts = collections.Counter()
    for line in text.splitlines():
        key, _, value = line.partition("=")
        leaf = key.rsplit(".", 1)[-1]
        if value.startswith('"'):
            assert value.endswith('"') and len(value) > 1, "flat string not closed: " + line
            value = unescape(value[1:-1], FLAT_ESCAPES)
        else:
            assert re.match(r"^-?[0-9]+$", value), "flat value neither string nor integer: " + line
        facts[(norm_key(leaf), value)] += 1
    return facts


INI_ESCAPES = {"\\\\": "\\", "\\n": "\n", "\\t": "\t", "\\b": "\b", "\\f": "\f", "\\r": "\r", "\\=": "=",
               "\\:": ":", "\\#": "#", "\\;": ";"}


def ini_facts(text):
    facts = collections.Counter()
    for line in text.splitlines():
        if not line or line.startswith("#") or line.startswith("["):
            continue
        # The first "=" that no backslash escapes separates key and value.
        m = re.match(r"((?:[^=\\]|\\.)*)=(.*)$", line)
        assert m, "ini line without key: " + line
        facts[(norm_key(unescape(m.group(1), INI_ESCAPES)), unescape(m.group(2), INI_ESCAPES))] += 1
    return facts


def check_flat_sources_safely(sondrix, path, extra):
    text = run(sondrix, path, "flat=s=_", extra)
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "out.sh")
        with open(script, "wb") as f:
            f.write(text)
        p = subprocess.run(["/bin/sh", "-c", ". ./out.sh"], cwd=tmp, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        assert p.returncode == 0, "flat output does not source: " + p.stderr.decode(errors="replace")
        made = [n for n in os.listdir(tmp) if n != "out.sh"]
        assert not made, "sourcing the flat output ran a command: " + ", ".join(made)


def check_default(text):
    stack = []
    for line in text.splitlines():
        m = re.match(r"^\[(/?)([A-Z_:]+)\]$", line)
        if not m:
            continue
        if m.group(1):
            assert stack and stack[-1] == m.group(2), "unbalanced [/%s]" % m.group(2)
            stack.pop()
        else:
            stack.append(m.group(2))
    assert not stack, "unclosed sections: " + ", ".join(stack)


def check_csv(text, sections):
    rows = [row for row in csv.reader(io.StringIO(text)) if row]
    assert rows, "csv output is empty"
    for row in rows:
        assert row[0] in sections, "csv row of no known section: %r" % row[:3]


def main():
    sondrix, path, extra = sys.argv[1], sys.argv[2], sys.argv[3]
    outputs = {fmt: run(sondrix, path, fmt, extra) for fmt in ["default", "compact", "csv", "flat", "ini", "json",
                                                              "xml"]}
    text = {fmt: out.decode("utf-8") for fmt, out in outputs.items()}

    facts = json_facts(json.loads(text["json"]))
    assert facts, "json carries no facts"
    for fmt, extract in (("flat", flat_facts), ("ini", ini_facts)):
        other = extract(text[fmt])
        if other != facts:
            raise AssertionError("%s and json differ: only json %s, only %s %s" %
                                 (fmt, dict(facts - other), fmt, dict(other - facts)))

    with tempfile.NamedTemporaryFile(suffix=".xml") as f:
        f.write(outputs["xml"])
        f.flush()
        p = subprocess.run(["xmllint", "--noout", f.name], stderr=subprocess.PIPE)
        assert p.returncode == 0, "xmllint: " + p.stderr.decode(errors="replace")

    check_flat_sources_safely(sondrix, path, extra)
    check_default(text["default"])
    check_csv(text["csv"], {"stream", "program", "chapter", "format", "stream_group"})


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(e)
        sys.exit(1)
