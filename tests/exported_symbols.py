#!/usr/bin/env python3
"""Checks the dynamic symbol table of the shared library against its public
interface.

Fails when the library exports a symbol outside the C interface (a mangled
C++ name such as ix::alloc_image or a std::vector instantiation, or a name
without one of the interface's prefixes), and when a function or variable
that an installed public header declares is not exported (a module that
forgot SHARDWATCH_API: a host would fail to link).

usage: exported_symbols.py NM LIBRARY HEADER...
"""
import re
import subprocess
import sys

PREFIXES = ("shardwatch_", "sw_", "ix_", "logger_", "fx_", "noise_", "pix_")


def exported(nm, lib):
    out = subprocess.run([nm, "-D", "--defined-only", lib], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 3:
            names.add(fields[2].split("@")[0])
    return names


def declared(header):
    """Functions and variables a C header declares with a public prefix."""
    text = open(header, encoding="utf-8").read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    # Drop preprocessor lines, with their continuations (macros are not symbols).
    text = re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", " ", text, flags=re.M)
    text = re.sub(r'extern\s+"C"\s*\{', " ", text)
    prefix = "|".join(p[:-1] for p in PREFIXES)
    names = set()
    for statement in text.split(";"):
        # What follows the last closing brace: a declaration after a struct or
        # enum definition, or after the closing brace of the extern block.
        statement = statement.split("}")[-1]
        if re.search(r"\b(typedef|struct|enum|union)\b\s*\w*\s*$", statement) or \
                re.search(r"\btypedef\b", statement):
            continue
        m = re.search(r"\b((?:%s)_\w+)\s*\(" % prefix, statement)
        if m:
            names.add(m.group(1))
        elif re.search(r"\bextern\b", statement):
            m = re.search(r"\b((?:%s)_\w+)\s*(\[[^]]*\])?\s*$" % prefix, statement)
            if m:
                names.add(m.group(1))
    return names


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    nm, lib, headers = sys.argv[1], sys.argv[2], sys.argv[3:]
    symbols = exported(nm, lib)
    stray = sorted(s for s in symbols if not s.startswith(PREFIXES))
    missing = sorted(set().union(*(declared(h) for h in headers)) - symbols)
    for s in stray:
        print("exported but not part of the C interface: %s" % s)
    for s in missing:
        print("declared in a public header but not exported: %s" % s)
    if not symbols:
        print("no dynamic symbols read from %s" % lib)
    if stray or missing or not symbols:
        return 1
    print("%d exported symbols, all of the C interface; every public declaration exported"
          % len(symbols))
    return 0


if __name__ == "__main__":
    sys.exit(main())
