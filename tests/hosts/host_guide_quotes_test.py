#!/usr/bin/env python3
"""Checks that the host guide quotes its tested examples exactly.

  tests/hosts/host_guide_quotes_test.py [--update] docs/host-guide.md docs/examples

Every file of the examples folder must appear in the guide as a link to it,
"[...](examples/FILE)", at the end of the line before a fenced code block whose
text is the file's text, byte for byte; no such link may name a file that is
not there. --update first copies each file into its block.
"""

import os
import re
import sys

QUOTE = re.compile(r"\]\(examples/([^)]+)\)[^\n]*\n\n```[a-z]*\n(.*?)^```$", re.S | re.M)


def read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def with_files_quoted(text, examples):
    """The guide's text with each quoted block replaced by its file's text."""
    def quote_file(quote):
        path = os.path.join(examples, quote.group(1))
        if not os.path.isfile(path):
            return quote.group(0)
        start, end = quote.span(2)
        return quote.string[quote.start():start] + read(path) + quote.string[end:quote.end()]

    return QUOTE.sub(quote_file, text)


def problems(text, examples):
    quotes = QUOTE.findall(text)
    quoted = sorted(name for name, _ in quotes)
    files = sorted(name for name in os.listdir(examples) if os.path.isfile(os.path.join(examples, name)))
    found = []
    if quoted != files:
        found.append("the guide quotes %s; the examples folder holds %s" % (quoted, files))
    for name, block in quotes:
        path = os.path.join(examples, name)
        if os.path.isfile(path) and read(path) != block:
            found.append("the guide's copy of %s differs from the file (tests/hosts/host_guide_quotes_test.py --update)"
                         % name)
    return found


def main():
    updating = sys.argv[1:2] == ["--update"]
    guide_path, examples = sys.argv[1 + updating:]
    text = read(guide_path)
    if updating:
        text = with_files_quoted(text, examples)
        with open(guide_path, "w", encoding="utf-8") as guide:
            guide.write(text)
    found = problems(text, examples)
    if found:
        sys.exit("\n".join(found))
    print("the guide quotes %d examples exactly" % len(QUOTE.findall(text)))


if __name__ == "__main__":
    main()
