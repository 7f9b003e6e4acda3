#!/usr/bin/env python3
"""Checks that the README and the pages of docs/ point at what the tree has.

    check_links.py SOURCE_DIR

- Every relative link and picture, [text](target) and ![alt](target), names
  a file or folder that exists, and a #fragment names a heading of the page
  it points into (as GitHub makes heading anchors).
- Every path of the tree that a page names, in code or in prose
  (`scripts/ci-package`, `tests/fuzz-corpus/`), exists; a word in capitals
  (`cmake/toolchain-ARCH.cmake`) stands for any name.
- The README links every page of docs/, and some page shows every picture
  there.
- The commands of the README's "Two commands" are the tree's own executable
  scripts, and .ci/run runs one of them: CI runs what the README says.

Prints one line per problem and exits 1 if there was any.
"""
import glob
import os
import re
import sys

root = os.path.abspath(sys.argv[1])
problems = []


def problem(page, line, text):
    problems.append(f"{os.path.relpath(page, root)}:{line}: {text}")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read().split("\n")


def split_code(lines):
    """(number, text, in_code) per line: fenced blocks, and indented blocks
    that follow a blank line, are code."""
    out = []
    fenced = False
    indented = False
    previous_blank = True
    for n, line in enumerate(lines, 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            out.append((n, line, True))
            previous_blank = False
            continue
        blank = line.strip() == ""
        if not fenced and not blank:
            starts_indented = line.startswith("    ") or line.startswith("\t")
            if indented:
                indented = starts_indented
            else:
                indented = starts_indented and previous_blank
        out.append((n, line, fenced or (indented and not blank)))
        previous_blank = blank
    return out


def slug(heading):
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading.strip()).lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


anchor_cache = {}


def anchors(path):
    if path not in anchor_cache:
        seen = {}
        result = set()
        for _, line, code in split_code(read(path)):
            m = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
            if code or not m:
                continue
            s = slug(m.group(1))
            count = seen.get(s, 0)
            seen[s] = count + 1
            result.add(s if count == 0 else f"{s}-{count}")
        anchor_cache[path] = result
    return anchor_cache[path]


# Folders of the tree, for telling a path of it from a topic or a URL.
top = {
    name
    for name in os.listdir(root)
    if os.path.isdir(os.path.join(root, name)) and not name.startswith("build") and name != ".git"
}


def tree_path_exists(path):
    if os.path.exists(os.path.join(root, path)):
        return True
    return bool(glob.glob(os.path.join(root, re.sub(r"[A-Z]{3,}", "*", path))))


pages = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
linked = {}  # absolute target -> pages that link it
link_re = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
path_re = re.compile(r"(?<![\w.$/:@~-])((?:\.ci|[A-Za-z0-9_-]+)/[A-Za-z0-9_.*/-]*)")

for page in pages:
    here = os.path.dirname(page)
    for n, line, code in split_code(read(page)):
        if not code:
            for target in link_re.findall(re.sub(r"`[^`]*`", "``", line)):
                if re.match(r"[a-z][a-z0-9+.-]*:", target):
                    continue  # https:, mailto:
                file, _, fragment = target.partition("#")
                full = os.path.normpath(os.path.join(here, file)) if file else page
                if not os.path.exists(full):
                    problem(page, n, f"link to {target}: no such file")
                    continue
                linked.setdefault(full, set()).add(page)
                if fragment and full.endswith(".md") and fragment not in anchors(full):
                    problem(page, n, f"link to {target}: no heading '#{fragment}' there")
        # A link's target was checked above; its text is prose.
        for path in path_re.findall(re.sub(r"\]\([^)]*\)", "]", line)):
            path = path.rstrip(".")
            if path.split("/")[0] in top and not tree_path_exists(path):
                problem(page, n, f"names {path}, which the tree does not have")

readme = pages[0]
for page in pages[1:]:
    if readme not in linked.get(page, set()):
        problem(readme, 1, f"does not link {os.path.relpath(page, root)}")
for picture in sorted(glob.glob(os.path.join(root, "docs", "*.png"))):
    if picture not in linked:
        problem(picture, 1, "no page shows this picture")

# The two commands: the code lines of the README's "Two commands" section.
commands = []
section = False
for n, line, code in split_code(read(readme)):
    if re.match(r"##\s", line):
        section = line.strip() == "## Two commands"
    elif section and code and line.strip():
        commands.append((n, line.split()[0]))
if len(commands) != 2:
    problem(readme, 1, f"'## Two commands' has {len(commands)} commands, not 2")
for n, command in commands:
    if not os.access(os.path.join(root, command), os.X_OK):
        problem(readme, n, f"{command} is not an executable script of the tree")
ci = os.path.join(root, ".ci", "run")
ci_text = "\n".join(read(ci)) if os.path.exists(ci) else ""
if not any(re.search(rf"(^|\s){re.escape(c)}(\s|$)", ci_text, re.M) for _, c in commands):
    problem(ci, 1, "runs none of the README's two commands")

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
