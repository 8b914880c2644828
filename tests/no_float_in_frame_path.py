#!/usr/bin/env python3
"""Fails when a function of the library other than the creation-time
conversions executes floating-point instructions.

The frame path must run on processors without floating-point hardware. This
disassembles the static library and lists every function that holds a float
or double instruction: on x86-64 scalar or packed float arithmetic,
conversions, compares and x87 instructions; in a soft-float ARM build, calls
of the compiler's float emulation routines (__aeabi_f*, __aeabi_d*, __*sf*,
__*df*). Only the functions that convert the float parameter block at
creation may appear. Integer SIMD (what the vectoriser emits for pixel loops)
does not count.

A positive control keeps the check honest: shardwatch_create converts the
float parameters, so it must be seen using floating point. If it is not (the
disassembly pattern no longer matches what the compiler emits, or the library
given is not the one that holds it), the check fails instead of passing on
zero findings.

usage: no_float_in_frame_path.py OBJDUMP LIBRARY
"""
import re
import subprocess
import sys

# Creation converts the float parameter block; nothing else may use floats.
ALLOWED = re.compile(
    r"^(shardwatch_create|sw_matcher_create|shardwatch_motion_create|std::isnan\(float\)|"
    r"(?:\w+ )?\(anonymous namespace\)::(to_fixed|truncate_saturating|clamp_param|clamped)"
    r"(?:<\w+>)?\(.*\)"
    r"(?: \[clone [^]]*\])?)$")

# Must be seen with floating point, else the pattern matches nothing real.
REQUIRED = ("shardwatch_create",)

FLOAT_OP = re.compile(
    r"\t(?:(?:v?(?:add|sub|mul|div|sqrt|min|max|rcp|rsqrt|round)(?:ss|sd|ps|pd))"
    r"|(?:v?cvt\w*(?:ss|sd|ps|pd)\w*)"
    r"|(?:v?u?comi(?:ss|sd))"
    r"|(?:f(?:ld|st|add|mul|div|sub|ild|istp|comp?|ucomi?p?)\w*))\b"
    r"|\tbl[a-z]*\s+[0-9a-f]+ <__(?:aeabi_[fd]\w*|\w*[sd]f\w*)>")


def main():
    objdump, library = sys.argv[1], sys.argv[2]
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-C", library],
                          capture_output=True, text=True, check=True).stdout
    function, offenders, allowed_seen = None, {}, set()
    for line in text.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if header:
            function = header.group(1)
            continue
        if function and FLOAT_OP.search(line):
            if ALLOWED.match(function):
                allowed_seen.add(function)
            else:
                offenders.setdefault(function, line.strip())
    for function, first in sorted(offenders.items()):
        print(f"floating point in {function}: {first}")
    print(f"{len(offenders)} functions with floating point outside creation "
          f"({len(allowed_seen)} creation functions use it)")
    missing = [name for name in REQUIRED if name not in allowed_seen]
    for name in missing:
        print(f"positive control failed: no floating point seen in {name} "
              f"(missing from the library, or the instruction pattern is stale)")
    return 1 if offenders or missing else 0


if __name__ == "__main__":
    sys.exit(main())
