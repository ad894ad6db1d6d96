#!/usr/bin/env python3
"""Checks that the documents point at things that exist.

  check-doc-links.py [--man-dir DIR] FILE...

In Markdown files: every relative link and image resolves to a file or folder (and its
#anchor, in a Markdown file, to a heading), every manual page named as `name(N)`,
`man N name` or `man name` exists, and every `sh` block of a file that marks its commands
says which test runs it (run=NAME or test=STEP). In manual page sources (.in): every page
named with .B/.BR/.IR exists. The project's own pages are the sources in --man-dir
(NAME.N.in or NAME.N.h2m.in); any other page must be installed here (man -w).
Prints one line per fault and exits 1 when there is any.
"""
import argparse
import pathlib
import re
import shutil
import subprocess
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
MAN_PAREN = re.compile(r"(?<![\w/.-])([A-Za-z_][\w.+-]*[\w+])\(([1-8][a-z]*)\)")
MAN_COMMAND = re.compile(r"`man\s+(?:(?:-\w+\s+)*)(?:([1-8][a-z]*)\s+)?([A-Za-z_][\w.+-]*)`")
ROFF_REF = re.compile(r"^\.(?:B|BR|IR|RB)\s+(\S+)\s+\(([1-8][a-z]*)\)")
FENCE = re.compile(r"^```(.*)$")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")
# A file whose sh blocks must each name their test carries this comment.
MARKED = "<!-- commands: every sh block names its test -->"


def slug(heading):
    """The anchor a Markdown renderer gives a heading (GitHub's rule)."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def headings(path):
    anchors = set()
    inside = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line):
            inside = not inside
        elif not inside and line.startswith("#"):
            anchors.add(slug(line.lstrip("#")))
    return anchors


def own_pages(man_dir):
    pages = set()
    if man_dir:
        for source in pathlib.Path(man_dir).glob("*.in"):
            m = re.match(r"^(.+)\.([1-8][a-z]*)(?:\.h2m)?\.in$", source.name)
            if m:
                pages.add((m.group(1), m.group(2)))
    return pages


class Checker:
    def __init__(self, man_dir):
        self.own = own_pages(man_dir)
        self.own_names = {name for name, _ in self.own}
        self.faults = []
        self.installed = {}

    def fault(self, where, text):
        self.faults.append(f"{where}: {text}")

    def page_exists(self, name, section):
        if section is None:
            if name in self.own_names:
                return True
        elif (name, section) in self.own:
            return True
        elif name in self.own_names:
            return False  # ours, in another section
        key = (name, section)
        if key not in self.installed:
            if shutil.which("man") is None:
                self.installed[key] = False
            else:
                args = ["man", "-w"] + ([section] if section else []) + [name]
                self.installed[key] = subprocess.run(
                    args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30
                ).returncode == 0
        return self.installed[key]

    def check_page(self, where, name, section):
        if not self.page_exists(name, section):
            shown = f"{name}({section})" if section else name
            self.fault(where, f"no manual page {shown}")

    def check_markdown(self, path):
        text = path.read_text(encoding="utf-8")
        marked = MARKED in text
        inside = False
        for number, line in enumerate(text.splitlines(), 1):
            where = f"{path}:{number}"
            fence = FENCE.match(line)
            if fence:
                if not inside:
                    info = fence.group(1).split()
                    if marked and info[:1] == ["sh"] and not any(
                        w.startswith(("run=", "test=")) for w in info[1:]
                    ):
                        self.fault(where, "a sh block that names no test (run=NAME or test=STEP)")
                inside = not inside
                continue
            if inside:
                continue
            for target in LINK.findall(line):
                self.check_link(path, where, target)
            for name, section in MAN_PAREN.findall(line):
                self.check_page(where, name, section)
            for section, name in MAN_COMMAND.findall(line):
                self.check_page(where, name, section or None)

    def check_link(self, path, where, target):
        if SCHEME.match(target):
            return
        file_part, _, anchor = target.partition("#")
        resolved = (path.parent / file_part).resolve() if file_part else path.resolve()
        if not resolved.exists():
            self.fault(where, f"link to {target}: no such file")
        elif anchor and resolved.suffix == ".md" and anchor not in headings(resolved):
            self.fault(where, f"link to {target}: no heading #{anchor}")

    def check_roff(self, path):
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = ROFF_REF.match(line)
            if m:
                self.check_page(f"{path}:{number}", m.group(1).replace("\\-", "-"), m.group(2))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--man-dir")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    checker = Checker(args.man_dir)
    for name in args.files:
        path = pathlib.Path(name)
        if not path.is_file():
            checker.fault(name, "no such file")
        elif path.suffix == ".md":
            checker.check_markdown(path)
        else:
            checker.check_roff(path)
    for fault in checker.faults:
        print(fault)
    return 1 if checker.faults else 0


if __name__ == "__main__":
    sys.exit(main())
