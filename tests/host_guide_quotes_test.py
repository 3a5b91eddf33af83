#!/usr/bin/env python3
"""Checks that the host guide quotes its tested examples exactly.

  tests/host_guide_quotes_test.py docs/host-guide.md docs/examples

Every file of the examples folder must appear in the guide as a link to it,
"[...](examples/FILE)", followed by a fenced code block whose text is the file's
text, byte for byte; no such link may name a file that is not there.
"""

import os
import re
import sys

QUOTE = re.compile(r"\]\(examples/([^)]+)\)[^\n]*\n\n```[a-z]*\n(.*?)^```$", re.S | re.M)


def main():
    guide_path, examples = sys.argv[1:3]
    with open(guide_path, encoding="utf-8") as guide:
        quotes = QUOTE.findall(guide.read())
    quoted = [name for name, _ in quotes]
    files = sorted(name for name in os.listdir(examples) if os.path.isfile(os.path.join(examples, name)))
    problems = []
    if sorted(quoted) != files:
        problems.append("the guide quotes %s; the examples folder holds %s" % (sorted(quoted), files))
    for name, block in quotes:
        path = os.path.join(examples, name)
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as example:
                if example.read() != block:
                    problems.append("the guide's copy of %s differs from the file" % name)
    if problems:
        sys.exit("\n".join(problems))
    print("the guide quotes %d examples exactly" % len(quotes))


if __name__ == "__main__":
    main()
