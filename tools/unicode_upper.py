#!/usr/bin/env python3
"""Writes the upper-case tables of src/common/unicode.cpp from Python's own Unicode data.

Python's str.upper() is the full, locale-free upper-case mapping: the simple mappings of
UnicodeData.txt with the unconditional multi-character ones of SpecialCasing.txt in their place.
Run it after moving to a newer Python to follow a newer Unicode version:

    python3 tools/unicode_upper.py src/common/unicode.cpp

It replaces the lines between the BEGIN and END markers of that file.
"""
import sys
import unicodedata

BEGIN = "// BEGIN tables written by tools/unicode_upper.py"
END = "// END tables written by tools/unicode_upper.py"


def mappings():
    single, multiple = {}, {}
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        upper = chr(cp).upper()
        if upper == chr(cp):
            continue
        if len(upper) == 1:
            single[cp] = ord(upper) - cp
        else:
            multiple[cp] = [ord(c) for c in upper]
    return single, multiple


def runs(single):
    """Groups scalars that share a difference into runs of step 1 or 2 whose ranges never
    overlap, so a lookup can search the runs by their first scalar."""
    out = []
    cps = sorted(single)
    i = 0
    while i < len(cps):
        first, delta = cps[i], single[cps[i]]
        j = i
        while j + 1 < len(cps) and cps[j + 1] == cps[j] + 1 and single[cps[j + 1]] == delta:
            j += 1
        k = i
        while (k + 1 < len(cps) and cps[k + 1] == cps[k] + 2 and single[cps[k + 1]] == delta
               and cps[k] + 1 not in single):
            k += 1
        if k > j:
            out.append((first, cps[k], 2, delta))
            i = k + 1
        else:
            out.append((first, cps[j], 1, delta))
            i = j + 1
    for a, b in zip(out, out[1:]):
        assert a[1] < b[0], (a, b)
    return out


def render(single, multiple):
    lines = [BEGIN,
             f"// Unicode {unicodedata.unidata_version}: {len(single)} scalars with a one-scalar"
             f" mapping, {len(multiple)} with more.",
             "constexpr Run kRuns[] = {"]
    for first, last, step, delta in runs(single):
        lines.append(f"    {{0x{first:04X}, 0x{last:04X}, {step}, {delta}}},")
    lines.append("};")
    lines.append("constexpr Expansion kExpansions[] = {")
    for cp, scalars in sorted(multiple.items()):
        padded = scalars + [0] * (3 - len(scalars))
        body = ", ".join(f"0x{s:04X}" for s in padded)
        lines.append(f"    {{0x{cp:04X}, {{{body}}}}},")
    lines.append("};")
    lines.append(END)
    return lines


def main():
    path = sys.argv[1]
    with open(path, encoding="utf-8") as f:
        text = f.read().split("\n")
    begin, end = text.index(BEGIN), text.index(END)
    text[begin:end + 1] = render(*mappings())
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(text))


if __name__ == "__main__":
    main()
