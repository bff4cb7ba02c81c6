#!/usr/bin/env python3
"""Writes a large freestanding C program for the benchmark: many functions with direct calls,
branches and tables of function pointers. `--variant` makes the second build of a pair: a few
functions change and one is added near the start, which moves everything after it."""
import random
import sys

def main():
    count = int(sys.argv[1])
    variant = "--variant" in sys.argv
    rng = random.Random(1234)
    out = ["typedef unsigned long word;", "volatile word sink;",
           "typedef word (*fn)(word);"]
    for i in range(count):
        out.append(f"word f{i}(word x);")
    if variant:
        out.append("__attribute__((noinline)) word added(word x) { return x * 3 + sink; }")
    for i in range(count):
        a, b, c = rng.randrange(count), rng.randrange(count), rng.randrange(count)
        k1, k2 = rng.randrange(1, 1 << 20), rng.randrange(1, 31)
        if variant and i % 97 == 5:
            k1 += 1
        extra = "x = added(x);" if variant and i == 10 else ""
        body = f"""__attribute__((noinline)) word f{i}(word x) {{
  word v = x ^ {k1}u;
  for (int j = 0; j < (int)(x & 7); ++j) {{
    if (v & {1 << (i % 16)}u) v = f{a}(v >> 1) + {k2}u;
    else if (v % {k2 + 2}u == 1) v = f{b}(v + j);
    else v = (v << {k2 % 7 + 1}) ^ sink;
  }}
  {extra}
  switch (v & 3) {{ case 0: return v + f{c}(v >> 3); case 1: return v * {k2}u; case 2: return v - {k1}u; default: return v; }}
}}"""
        out.append(body)
    tables = (count + 63) // 64
    for t in range(tables):
        names = ", ".join(f"f{i}" for i in range(t * 64, min(count, t * 64 + 64)))
        out.append(f"fn const table{t}[] = {{ {names} }};")
    out.append("void _start(void) {")
    for t in range(tables):
        out.append(f"  sink += table{t}[sink & 63 % (sizeof table{t} / sizeof table{t}[0])](sink);")
    out.append("  for (;;) {}\n}")
    sys.stdout.write("\n".join(out) + "\n")

main()
