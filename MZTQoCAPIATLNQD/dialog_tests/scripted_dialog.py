#!/usr/bin/env python3
"""Stands in for MZTKelvaneDialog in headless tests.

The folder named by MZTKELVANE_SCRIPTED_DIALOG holds the scenario:
  answers   one JSON answer per line, used in order (each dialog takes the
            first line and removes it); "protocol" and "kind" are filled in
            from the request, and a selection answer without "sort" or
            "columnWidths" keeps the request's; "delay" (seconds) keeps the
            dialog open that long before it answers. With no line left the program answers nothing,
            which the caller counts as a failed dialog.
  request-N.json     the N-th request (from 1), as it was received
  environment-N.txt  the names of the variables the N-th dialog saw
"""

import json
import os
import sys
import time


def main():
    folder = os.environ.get("MZTKELVANE_SCRIPTED_DIALOG")
    text = sys.stdin.read()
    if not folder:
        return 2
    request = json.loads(text)
    number = 1
    while os.path.exists(os.path.join(folder, "request-%d.json" % number)):
        number += 1
    with open(os.path.join(folder, "environment-%d.txt" % number), "w") as f:
        f.write("".join(name + "\n" for name in sorted(os.environ)))
    with open(os.path.join(folder, "request-%d.json" % number), "w") as f:
        f.write(text)

    answers_path = os.path.join(folder, "answers")
    try:
        with open(answers_path) as f:
            lines = [line for line in f.read().splitlines() if line.strip()]
    except FileNotFoundError:
        lines = []
    if not lines:
        return 3
    with open(answers_path + ".part", "w") as f:
        f.write("".join(line + "\n" for line in lines[1:]))
    os.rename(answers_path + ".part", answers_path)

    answer = json.loads(lines[0])
    time.sleep(answer.pop("delay", 0))
    answer.setdefault("protocol", 1)
    answer.setdefault("kind", request.get("kind"))
    if request.get("kind") in ("selectOne", "selectMany"):
        answer.setdefault("sort", request.get("sort", {"column": -1, "descending": False}))
        if answer.get("status") == 0:
            answer.setdefault("columnWidths", request.get("columnWidths", [210, 80, 80, 80]))
    sys.stdout.write(json.dumps(answer) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
