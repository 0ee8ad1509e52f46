"""Estimates the cycles of one network step on a CPU this machine does not
have, with llvm-mca's model of it, from the kernel as the build compiles it.

  /usr/bin/python3 benchmarks/step-cost/estimate.py --isa neon --mcpu cortex-a76

The step is costed as a stereo instance at 44.1 and 48 kHz runs it: groups
of four columns (two networks, two steps each). StepParts.cpp cuts a group
into three parts:
- the gate product's passes, compiled as the build compiles them: each
  pass's loop over the 32 hidden units is costed by llvm-mca as a loop body
  (its steady state), times 32, times the passes of that width;
- the activations (with the new states and outputs) and the starts from the
  delayed states, each unrolled into straight-line code and costed whole.
Left out: each pass's few instructions before and after its loop, the
conditioning bias and the loop over the block. It is a model of the core,
not a measurement: caches, the front end and frequency are not in it.
"""

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
PARTS = HERE / "StepParts.cpp"
LLVM_MCA = "/usr/lib/llvm-19/bin/llvm-mca"
COLUMNS = 4
HIDDEN = 32
GATE_ROWS = 4 * HIDDEN

# compiler, flags, llvm-mca triple, lanes, vector registers the passes
# budget for (as in LstmKernelSimd.cpp), and the gate product's instruction.
ISAS = {
    "neon": ("aarch64-linux-gnu-g++", [], "aarch64-linux-gnu", 4, 32, r"\bfmla\b"),
    "sse2": ("g++", [], "x86_64-linux-gnu", 4, 15, r"\bmulps\b"),
    "avx2": ("g++", ["-mavx2", "-mfma", "-DVASKGRUN_KERNEL_AVX2=1"], "x86_64-linux-gnu", 8, 16, r"\bvfmadd\w*ps\b"),
    "avx512": ("g++", ["-mavx512f", "-mavx2", "-mfma", "-DVASKGRUN_KERNEL_AVX512=1"], "x86_64-linux-gnu", 16, 32, r"\bvfmadd\w*ps\b"),
}

UNROLL = ["--param", "max-completely-peeled-insns=200000", "--param", "max-completely-peel-times=256"]


def compile_parts(compiler, flags, unrolled):
    command = [compiler, "-std=c++17", "-O3", "-DNDEBUG", "-ffp-contract=off", *flags,
               *(UNROLL if unrolled else []), "-S", "-o", "-", str(PARTS)]
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def part(assembly, name):
    match = re.search(rf"VASKGRUN-PART-BEGIN {name}\b(.*?)VASKGRUN-PART-END {name}\b", assembly, re.S)
    if not match:
        sys.exit(f"no part '{name}' in the compiled code")
    return match.group(1).splitlines()


def instructions(lines):
    """The instruction lines, without labels, directives and comments."""
    kept = []
    for line in lines:
        text = line.split("//")[0].rstrip()
        stripped = text.strip()
        if not stripped or stripped.startswith((".", "#", "@")) or stripped.endswith(":"):
            continue
        kept.append("\t" + stripped)
    return kept


def innermost_loops(lines):
    """The bodies of loops with no label inside: a label, then a branch back to it."""
    loops = []
    for start, line in enumerate(lines):
        label = re.match(r"^(\.L\w+):", line.strip())
        if not label:
            continue
        for end in range(start + 1, len(lines)):
            if re.match(r"^\.L\w+:", lines[end].strip()):
                break
            if re.search(rf"\s{re.escape(label.group(1))}\s*$", lines[end]):
                loops.append(lines[start + 1:end + 1])
                break
    return loops


def mca_cycles(body, triple, cpu, iterations):
    with tempfile.NamedTemporaryFile("w", suffix=".s") as source:
        source.write("\n".join(body) + "\n")
        source.flush()
        report = subprocess.run([LLVM_MCA, f"-mtriple={triple}", f"-mcpu={cpu}", f"-iterations={iterations}", source.name],
                                check=True, capture_output=True, text=True).stdout
    return int(re.search(r"Total Cycles:\s+(\d+)", report).group(1)) / iterations


def passes_by_width(lanes, registers):
    """How many passes of each row-vector count the group takes (as passesForGroup)."""
    gate_vectors = GATE_ROWS // lanes
    rows_per_pass = (registers - 1) // (COLUMNS + 1)
    passes = -(-gate_vectors // rows_per_pass)
    fewest, wider = divmod(gate_vectors, passes)
    return {fewest + 1: wider, fewest: passes - wider} if wider else {fewest: passes}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--isa", choices=ISAS, required=True)
    parser.add_argument("--mcpu", required=True, help="llvm-mca's CPU model, e.g. apple-m1, cortex-a76, znver3")
    args = parser.parse_args()
    compiler, flags, triple, lanes, registers, product = ISAS[args.isa]

    as_built = compile_parts(compiler, flags, unrolled=False)
    unrolled = compile_parts(compiler, flags, unrolled=True)
    expected = passes_by_width(lanes, registers)
    pass_cycles = 0.0
    found = {}

    for body in innermost_loops(part(as_built, "passes")):
        code = instructions(body)
        rows = sum(bool(re.search(product, line)) for line in code) // COLUMNS
        if rows not in expected or rows in found:
            sys.exit(f"a loop of {rows} row vectors in the passes; expected {expected}")
        found[rows] = mca_cycles(code, triple, args.mcpu, 200)
        pass_cycles += expected[rows] * HIDDEN * found[rows]
        print(f"pass loop, {rows} row vectors x {COLUMNS} columns: {found[rows]:.2f} cycles a hidden unit, "
              f"{expected[rows]} passes of {HIDDEN} units")

    if set(found) != set(expected):
        sys.exit(f"found passes of {sorted(found)} row vectors; expected {expected}")

    total = pass_cycles
    print(f"passes: {pass_cycles:.0f} cycles")

    for name in ("activations", "delayed-states"):
        code = instructions(part(unrolled, name))
        if any(re.match(r"\t(b\.|b\s|j[a-z]+\s|cb)", line) for line in code):
            sys.exit(f"the {name} part did not unroll into straight-line code")
        cycles = mca_cycles(code, triple, args.mcpu, 20)
        print(f"{name}: {cycles:.0f} cycles ({len(code)} instructions)")
        total += cycles

    print(f"{args.isa} on {args.mcpu}: {total:.0f} cycles a group of {COLUMNS} columns, "
          f"{total / COLUMNS:.0f} cycles a network step (estimate)")


if __name__ == "__main__":
    main()
