#!/usr/bin/env python3
"""Applies the renames clang-tidy exported (scripts/lint.sh --fix): lint_fix.py <root> <fixes.yaml>...

A header's rename comes from every file that includes it; identical ones are applied once, and a
range two files disagree on is listed and left alone (clang-apply-replacements gives up on the
whole tree at the first such pair). What clang-tidy 16 gets wrong is corrected here:
- it also rewrites a lambda's `this` capture and the names of structured bindings that take a
  renamed field: a replacement applies only where the text it replaces is the name renamed;
- it spells initialisms as words (`parseURL` becomes `ParseUrl`): a name taking UpperCamel keeps
  its words' capitals (`ParseURL`), as the tree's other names do;
- it leaves designated initializers (`{.name = x}`): they take their field's new name;
- it renames a type alias where it is declared but nowhere it is used: the alias's name takes
  its new spelling in the code (not the comments, literals or preprocessor lines) of the
  declaring file and every file that includes it, wherever it is not reached through `.` or
  `->` (which name a member).
Names a library calls (nlohmann's `to_json`/`from_json`) are kept. The scheme itself is
CONTRIBUTING.md's Names section.
"""
import collections, os, re, subprocess, sys

import yaml

TREES = ("src", "tests", "bench", "fuzz")
KEEP = {"to_json", "from_json"}
MESSAGE = re.compile(r"invalid case style for (.*) '(.*)'$")


# The code of a C++ file, apart from its comments, literals and preprocessor lines: (is_code, text)
# pieces that join to the whole file.
LEXEME = re.compile(r'''
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)")
  | (?P<string>"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')
  | (?P<directive>^[ \t]*\#[^\n]*)
''', re.S | re.M | re.X)


def code_and_rest(s):
    at = 0
    for m in LEXEME.finditer(s):
        yield True, s[at:m.start()]
        yield False, m.group(0)
        at = m.end()
    yield True, s[at:]


def camel(name):
    name = name.strip("_")
    if "_" in name:
        return "".join(p[0].upper() + p[1:] for p in name.split("_") if p)
    return name[0].upper() + name[1:]


def preferred(old, new):
    """clang-tidy's new name, with the old name's capitals where the new one is UpperCamel."""
    if re.fullmatch(r"k[A-Z]\w*", new) and not re.fullmatch(r"k[A-Z]\w*", old):
        return "k" + camel(old)
    if new[:1].isupper() and "_" not in new:
        return camel(old)
    return new


def main():
    root = sys.argv[1]
    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    reps = collections.defaultdict(lambda: collections.defaultdict(set))
    members = set()
    aliases = {}  # (declaring file, old name) -> new name
    for path in sys.argv[2:]:
        doc = yaml.load(open(path), Loader=loader) or {}
        for d in doc.get("Diagnostics") or []:
            m = MESSAGE.match(d["DiagnosticMessage"]["Message"])
            if not m or m.group(2) in KEEP:
                continue
            kind, old = m.group(1), m.group(2)
            for r in d["DiagnosticMessage"].get("Replacements") or []:
                f = os.path.realpath(r["FilePath"])
                if os.path.relpath(f, root).split(os.sep)[0] not in TREES:
                    continue
                new = preferred(old, r["ReplacementText"])
                if kind == "public member":
                    members.add(old)
                if kind == "type alias":
                    aliases[(f, old)] = new
                reps[f][(r["Offset"], r["Length"], old)].add(new)
    applied = left = 0
    for f, ranges in sorted(reps.items()):
        data = open(f, "rb").read()
        chosen, end = [], -1
        for (off, length, old), texts in sorted(ranges.items()):
            if data[off:off + length].decode(errors="replace") != old:
                continue
            line = data[data.rfind(b"\n", 0, off) + 1:off].decode(errors="replace")
            if re.search(r"auto\s*&{0,2}\s*\[[^\]]*$", line):
                continue  # a structured binding's own name
            if len(texts) > 1 or off < end:
                left += 1
                print(f"lint: left {os.path.relpath(f, root)}@{off} {old!r}: {sorted(texts)}",
                      file=sys.stderr)
                continue
            chosen.append((off, length, texts.pop()))
            end = off + length
        out = bytearray(data)
        for off, length, text in reversed(chosen):
            out[off:off + length] = text.encode()
        if out != data:
            open(f, "wb").write(out)
        applied += len(chosen)

    files = subprocess.check_output(["git", "-C", root, "ls-files", *TREES], text=True).split()
    sources = [os.path.realpath(os.path.join(root, rel)) for rel in files
               if rel.endswith((".cc", ".h"))]
    includes = {}
    include = re.compile(r'^#include "([^"]+)"', re.M)
    for p in sources:
        found = set()
        for inc in include.findall(open(p).read()):
            for base in (os.path.join(root, "src"), root, os.path.dirname(p)):
                q = os.path.realpath(os.path.join(base, inc))
                if os.path.exists(q):
                    found.add(q)
                    break
        includes[p] = found

    def includers(header):
        seen, todo = {header}, [header]
        while todo:
            h = todo.pop()
            for p, inc in includes.items():
                if h in inc and p not in seen:
                    seen.add(p)
                    todo.append(p)
        return seen

    used = 0
    for (decl, old), new in sorted(aliases.items()):
        # A name with a hump (`frameSink`) is the alias even when qualified; a plain word
        # (`json`, `table`) after `::` is someone else's (`nlohmann::json`, `base::json::`).
        guard = r"(?<![\w.>])" if re.search(r"[A-Z]", old) else r"(?<![\w.:>])"
        token = re.compile(guard + re.escape(old) + r"\b")
        for p in includers(decl):
            s = open(p).read()
            parts, n = [], 0
            for is_code, text in code_and_rest(s):
                if is_code:
                    text, k = token.subn(new, text)
                    n += k
                parts.append(text)
            if n:
                open(p, "w").write("".join(parts))
                used += n

    designator = re.compile(r"([{,(]\s*)\.([a-z_]\w*)(\s*[={])")
    renamed = 0

    def rename(m):
        nonlocal renamed
        if m.group(2) not in members:
            return m.group(0)
        renamed += 1
        return m.group(1) + "." + camel(m.group(2)) + m.group(3)

    for rel in files:
        if rel.endswith((".cc", ".h")):
            p = os.path.join(root, rel)
            s = open(p).read()
            t = designator.sub(rename, s)
            if t != s:
                open(p, "w").write(t)
    print(f"lint: {applied} renames applied, {used} uses of type aliases, {renamed} designators, "
          f"{left} left", file=sys.stderr)


if __name__ == "__main__":
    main()
