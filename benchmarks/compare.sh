#!/usr/bin/env bash
# Runs the feeder benchmark on an older engine and on this one, alternately, and checks
# that both solve to the same values:
#
#   benchmarks/compare.sh CMAKE PREFIX_PATH BUILD_DIR BASE RUNS [--sweeps] SIZES...
#
# BASE is a git revision. Its engine is built in BUILD_DIR/base with this tree's benchmark
# programs (they use only the engine's public operations); this tree's in BUILD_DIR/bench
# (as `make bench` builds it). Prints the medians over RUNS runs of the first solve, the
# re-solve and the peak memory, of the backward-forward cost per bus with the median and
# range of its change run by run (each run of one engine beside the other's), and of the
# build benchmark's costs per bus, then the comparison of the solved values. With --sweeps,
# only the backward-forward sweeps run (and the build benchmark).
set -euo pipefail
cmake=$1 prefix=$2 build=$3 base=$4 runs=$5
shift 5
only=()
if [ "${1:-}" = --sweeps ]; then
  only=(--sweeps)
  shift
fi
sizes=("$@")
here=$(cd "$(dirname "$0")/.." && pwd)
ninja=$(dirname "$cmake")/ninja

rev=$(git -C "$here" rev-parse --short "$base")
src=$build/base/src-$rev
if [ ! -d "$src" ]; then
  mkdir -p "$src"
  git -C "$here" archive "$rev" | tar -x -C "$src"
fi
cp "$here"/benchmarks/{CMakeLists.txt,feeder.hpp,feeder_benchmark.cpp,solved_values.cpp,build_benchmark.cpp} "$src"/benchmarks/
for dir in "$build/base/build-$rev:$src" "$build/bench:$here"; do
  out=${dir%%:*} tree=${dir#*:}
  [ -f "$out/build.ninja" ] || "$cmake" -S "$tree" -B "$out" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
    -DCMAKE_PREFIX_PATH="$prefix" -DLFE_BUILD_TESTS=OFF -DLFE_BUILD_BENCHMARKS=ON >/dev/null
  "$cmake" --build "$out" --target feeder_benchmark solved_values build_benchmark >/dev/null
done
old=$build/base/build-$rev/benchmarks new=$build/bench/benchmarks
results=$build/compare-$rev
mkdir -p "$results"

for ((r = 1; r <= runs; r++)); do
  echo "run $r of $runs"
  "$old/feeder_benchmark" "${only[@]}" "${sizes[@]}" >"$results/before-$r.txt"
  "$new/feeder_benchmark" "${only[@]}" "${sizes[@]}" >"$results/after-$r.txt"
  "$old/build_benchmark" "${sizes[@]}" >"$results/build-before-$r.txt"
  "$new/build_benchmark" "${sizes[@]}" >"$results/build-after-$r.txt"
done
echo "last tables: $results/before-$runs.txt, $results/after-$runs.txt"

python3 - "$results" "$runs" <<'PY'
import re, statistics, sys
results, runs = sys.argv[1], int(sys.argv[2])
def lines_of(name):
    """Every line of every run's table `name`-r.txt, run after run."""
    for r in range(1, runs + 1):
        yield from open(f"{results}/{name}-{r}.txt")
def table(kind):
    rows = {}
    for line in lines_of(kind):
        f = line.split()
        if len(f) == 15 and f[0] in ("Newton", "NewtonGoldstein"):
            rows.setdefault((f[0], int(f[1])), []).append((float(f[8]), float(f[9]), int(f[6]), int(f[10])))
        # Per-solve parts: solver, buses, fixed, load, resid, currents, |, ...
        if len(f) == 13 and f[0] in ("Newton", "NewtonGoldstein") and f[6] == "|":
            rows.setdefault(("currents", f[0], int(f[1])), []).append(float(f[5]))
        # Backward-forward rows: solver, lines, buses, sweeps, error, build, solve, per sweep, per bus.
        if len(f) == 9 and f[0] == "BackwardForward":
            rows.setdefault(("sweeps", f[1], int(f[2])), []).append(float(f[8]))
            rows.setdefault(("sweeps built", f[1], int(f[2])), []).append(float(f[5]))
        m = re.match(r"Peak memory of the process: ([0-9.]+) MB", line)
        if m: rows.setdefault("peak", []).append(float(m.group(1)))
    return rows
before, after = table("before"), table("after")
def change(b, a, form):
    """The medians before and after, their change, and the change run by run: run r of one
    engine ran right after run r of the other, so their ratio sees the machine's load alike."""
    mb, ma = statistics.median(b), statistics.median(a)
    runs = sorted(100 * (y / x - 1) for x, y in zip(b, a))
    return (f"{mb:{form}} -> {ma:{form}} ({100 * (ma - mb) / mb:+5.1f} %)"
            f"   {statistics.median(runs):+5.1f} % ({runs[0]:+5.1f} .. {runs[-1]:+5.1f})")
newton = sorted(k for k in before if k != "peak" and not k[0].startswith("sweeps") and k[0] != "currents")
if newton:
    print(f"\nmedians of {runs} runs, ms      first solve (before -> after)   re-solve (before -> after)   iterations")
for key in newton:
    b, a = before[key], after[key]
    med = lambda rows, i: statistics.median(x[i] for x in rows)
    sb, sa, rb, ra = med(b, 0), med(a, 0), med(b, 1), med(a, 1)
    its = f"{b[0][2]}+{b[0][3]} -> {a[0][2]}+{a[0][3]}"
    print(f"{key[0]:15} {key[1]:6}   {sb:8.1f} -> {sa:8.1f} ({100 * (sa - sb) / sb:+5.1f} %)"
          f"   {rb:8.1f} -> {ra:8.1f} ({100 * (ra - rb) / rb:+5.1f} %)   {its}")
print(f"peak memory, MB: {statistics.median(before['peak']):.1f} -> {statistics.median(after['peak']):.1f}")
currents = sorted(k for k in after if k[0] == "currents" and k in before)
if currents:
    print(f"\nthe elements' currents after a Newton solve, medians of {runs} runs, ms (before -> after)"
          f"   run by run: median (range)")
    for key in currents:
        print(f"{key[1]:15} {key[2]:6}   {change(before[key], after[key], '8.2f')}")
sweeps = sorted(k for k in after if k[0] == "sweeps" and k in before)
if sweeps:
    print(f"\nbackward-forward, medians of {runs} runs, then their change run by run: median (range)")
    print(f"{'':23}{'per bus, us (before -> after)':57}build, ms (before -> after)")
    for key in sweeps:
        built = ("sweeps built",) + key[1:]
        print(f"{key[1]:10} lines {key[2]:6}   {change(before[key], after[key], '8.3f')}"
              f"   {change(before[built], after[built], '6.1f')}")
    # The growth of the cost per bus from 1 000 buses up, of the medians; its goal, for shunt
    # lines, is judged here rather than on one run, which the machine's load moves.
    for lines in sorted({k[1] for k in sweeps}):
        sizes = sorted(k[2] for k in sweeps if k[1] == lines)
        if 1000 in sizes and sizes[-1] > 1000:
            ratio = lambda rows: statistics.median(rows[("sweeps", lines, sizes[-1])]) / statistics.median(
                rows[("sweeps", lines, 1000)])
            goal = f", at most 1.5 ({'met' if ratio(after) <= 1.5 else 'missed'})" if lines == "shunt" else ""
            print(f"{lines} lines, per bus at {sizes[-1]} over 1000 buses: {ratio(before):.2f} -> {ratio(after):.2f}"
                  + goal)

# The build benchmark's rows: joined by, buses, then four costs per bus.
def build_table(kind):
    rows = {}
    for f in map(str.split, lines_of(f"build-{kind}")):
        if len(f) == 6 and f[0] in ("line", "earth"):
            rows.setdefault((f[0], int(f[1])), []).append([float(x) for x in f[2:]])
    return rows
before, after = build_table("before"), build_table("after")
print(f"\nbuild and teardown, medians of {runs} runs, us per bus (before -> after)")
# The columns' medians, and the whole: elements, network and net-first.
def costs(rows):
    medians = [statistics.median(x[i] for x in rows) for i in range(4)]
    return medians + [sum(medians[:3])]
names = ["elements", "network", "net-first", "el-first", "in all"]
print(f"{'joined by':10} {'buses':>6}   " + "   ".join(f"{n:>16}" for n in names))
keys = sorted((k for k in after if k in before), key=lambda k: (k[0] != "line", k[1]))
for key in keys:
    cells = [f"{b:7.2f} -> {a:6.2f}" for b, a in zip(costs(before[key]), costs(after[key]))]
    print(f"{key[0]:10} {key[1]:6}   " + "   ".join(cells))
by_line = [k for k in keys if k[0] == "line"]
if len(by_line) > 1:
    small, large = by_line[0], by_line[-1]
    cells = [f"{lb / sb:7.2f} -> {la / sa:6.2f}" for sb, lb, sa, la in
             zip(costs(before[small]), costs(before[large]), costs(after[small]), costs(after[large]))]
    print(f"{'line':10} {'ratio':>6}   " + "   ".join(cells) + f"   ({large[1]} over {small[1]} buses)")
PY

echo
"$old/solved_values" write "$results/before.bin" "${only[@]}" "${sizes[@]}" >/dev/null
"$new/solved_values" compare "$results/before.bin" "${only[@]}" "${sizes[@]}"
