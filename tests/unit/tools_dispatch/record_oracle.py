#!/usr/bin/env python3
"""Independent check of the tool record files.

Given a record file and what the call put into it, rebuilds the expected record with Python's own
JSON writer (two-space indent, keys sorted by code point, non-ASCII written as is) and compares it
byte for byte with the file. The measured numbers (timestamp, duration) are taken from the file,
everything derived from them is recomputed here.

usage: record_oracle.py KIND FILE EXPECTED_JSON_FILE
KIND is trace, failure or stage. Exit status 0 on a match; otherwise the difference is printed.
"""
import json
import os
import re
import sys

RESULT_TEXT_LIMIT = 51200


def file_id(trace_id):
    return re.sub(r"[^A-Za-z0-9_-]", "_", trace_id)


def head_bytes(text, limit):
    raw = text.encode("utf-8")
    if len(raw) <= limit:
        return text
    end = limit
    while end > 0 and (raw[end] & 0xC0) == 0x80:
        end -= 1
    return raw[:end].decode("utf-8")


def datetime_of(ms):
    days, rest = divmod(ms, 86_400_000)
    return "epoch_days=%d %02d:%02d:%02d.%03dZ" % (
        days, rest // 3_600_000, rest // 60_000 % 60, rest // 1000 % 60, rest % 1000)


def expected_trace(actual, exp):
    out = exp.get("output")
    if out is None:
        result_text, length = None, 0
    else:
        length = len(out.encode("utf-8"))
        result_text = out if length <= RESULT_TEXT_LIMIT else (
            head_bytes(out, RESULT_TEXT_LIMIT) + "\n...[已截断，完整长度 %d 字节]" % length)
    ts = actual["timestamp_ms"]
    record = {
        "datetime": datetime_of(ts),
        "duration_ms": actual["duration_ms"],
        "input": {"final_args": exp["final_args"], "raw_payload": exp.get("raw_payload")},
        "output": {"error": exp.get("error"), "result_length": length, "result_text": result_text,
                   "soft_failure_reason": exp.get("reason")},
        "status": exp["status"],
        "timestamp_ms": ts,
        "tool": exp["tool"],
        "trace_id": exp["trace_id"],
    }
    name = "%d_%s__%s.json" % (ts, exp["tool"], file_id(exp["trace_id"]))
    return record, name


def expected_failure(actual, exp):
    ts = actual["timestamp_ms"]
    record = {"args": exp["final_args"], "error": exp["error"], "timestamp_ms": ts, "tool": exp["tool"]}
    return record, "%d_%s.json" % (ts, exp["tool"])


def expected_stage(actual, exp):
    data = dict(exp["data"])
    if "soft_output" in exp:
        data["C_result"] = head_bytes(exp["soft_output"], 2000)
    record = {"data": data, "stage": exp["stage"], "timestamp_ms": actual["timestamp_ms"],
              "tool": exp["tool"], "trace_id": exp["trace_id"]}
    return record, "%s_%s_%s.json" % (file_id(exp["trace_id"]), exp["stage"], exp["tool"])


def main():
    kind, path, expected_path = sys.argv[1:4]
    with open(path, "rb") as f:
        raw = f.read()
    with open(expected_path, encoding="utf-8") as f:
        exp = json.load(f)
    actual = json.loads(raw.decode("utf-8"))
    build = {"trace": expected_trace, "failure": expected_failure, "stage": expected_stage}[kind]
    record, name = build(actual, exp)
    want = json.dumps(record, indent=2, ensure_ascii=False, sort_keys=True).encode("utf-8")
    ok = True
    if os.path.basename(path) != name:
        print("file name: got %r, want %r" % (os.path.basename(path), name))
        ok = False
    if raw != want:
        print("content differs:\n--- got\n%s\n--- want\n%s" % (raw.decode("utf-8", "replace"),
                                                                want.decode("utf-8")))
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
