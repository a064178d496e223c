#!/usr/bin/env bash
# Measures Sparsik against its performance goals on a synthetic .bim and prints the figures
# with a pass/fail per goal. It is a measurement, not a test: it exits 0 whatever the figures
# are, and non-zero only when it cannot measure at all (the build or the data generation
# fails).
#
#   bench/run.sh [options]
#
#   -n N         records in the synthetic .bim (default 20000000, about 818 MB)
#   --quick      the same as -n 2000000
#   -d DIR       scratch directory for the data and the outputs (default $SPARSIK_BENCH_DIR,
#                else /tmp/sparsik-bench); never put it in the repository
#   -b DIR       build directory (default: build-bench in the repository)
#   -r RUNS      timed runs of each command (default 10), after 2 warm-up runs
#   --profile    also record a perf profile of a fixed-density and a target-count run, and
#                split their wall time into the reading and the writing pass
#   --scaling "T..."  also time sparsik -t 2.4 at each of these SPARSIK_THREADS settings
#   --no-plink   leave PLINK 2 out
#   --limits     also time the machine's-limit rows (bench/limits.py): plain, BGZF, gzip and
#                Zstandard input and a 1,000,000-contig map, at 1, 2 and all cores, each with
#                its yardstick (wc -l, the decompressor piped to wc -l, a 22-chromosome map)
#   --reports    with --limits, also the contig map's reports (statistics on screen, --stats,
#                --plot), each against the same run without them
#   -h, --help   this text
#
# Needs cmake, a C++20 compiler and python3; hyperfine, GNU time (/usr/bin/time), plink2 and
# perf are used when installed (Debian: hyperfine time plink2 linux-perf). Without hyperfine
# each command is timed with a plain loop; without GNU time the peak memory is not measured.
set -euo pipefail

bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$bench_dir/.." && pwd)"

records=20000000
scratch="${SPARSIK_BENCH_DIR:-/tmp/sparsik-bench}"
build="$repo/build-bench"
runs=10
warmup=2
profile=0
scaling=""
use_plink=1
limits=0
reports=()

usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//'; }
while [[ $# -gt 0 ]]; do
  case "$1" in
    -n) records="$2"; shift 2 ;;
    --quick) records=2000000; shift ;;
    -d) scratch="$2"; shift 2 ;;
    -b) build="$2"; shift 2 ;;
    -r) runs="$2"; shift 2 ;;
    --profile) profile=1; shift ;;
    --scaling) scaling="$2"; shift 2 ;;
    --no-plink) use_plink=0; shift ;;
    --limits) limits=1; shift ;;
    --reports) reports=(--reports); shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ "$records" =~ ^[0-9]+$ ]] || { echo "run.sh: -n needs a number" >&2; exit 2; }
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: -r needs a positive number" >&2; exit 2; }

mkdir -p "$scratch"
scratch="$(cd "$scratch" && pwd)"
case "$scratch/" in
  "$repo"/*) echo "run.sh: the scratch directory must lie outside the repository" >&2; exit 2 ;;
esac

say() { printf '\n== %s\n' "$*"; }

# --- Build ------------------------------------------------------------------------------
say "Release build in $build"
if [[ ! -f "$build/CMakeCache.txt" ]] ||
  ! grep -q '^SPARSIK_BUILD_BENCH:BOOL=ON' "$build/CMakeCache.txt" ||
  ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt"; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSPARSIK_BUILD_BENCH=ON \
    -DSPARSIK_BUILD_TESTS=OFF >"$scratch/cmake-configure.log" ||
    { cat "$scratch/cmake-configure.log" >&2; exit 1; }
fi
cmake --build "$build" -j "$(nproc)" --target sparsik make_bim >"$scratch/cmake-build.log" ||
  { cat "$scratch/cmake-build.log" >&2; exit 1; }
sparsik="$build/sparsik"
make_bim="$build/bench/make_bim"
"$sparsik" --version

# --- Data -------------------------------------------------------------------------------
prefix="$scratch/synthetic-$records"
bim="$prefix.bim"
stamp="$(md5sum <"$bench_dir/make_bim.cpp" | cut -d' ' -f1) $records"
if [[ ! -f "$bim" || ! -f "$prefix.bed" || ! -f "$prefix.fam" ||
  "$(cat "$prefix.stamp" 2>/dev/null)" != "$stamp" ]]; then
  say "Generating $bim"
  "$make_bim" -n "$records" "$prefix"
  echo "$stamp" >"$prefix.stamp"
fi
bim_bytes=$(stat -c %s "$bim")
echo "$bim: $records records, $bim_bytes bytes"

# SPARSIK_BENCH_WITHOUT="hyperfine time" makes the script act as if those were missing, to
# try its fallbacks.
have() {
  [[ " ${SPARSIK_BENCH_WITHOUT:-} " != *" $1 "* ]] && command -v "$1" >/dev/null 2>&1
}
if [[ $use_plink == 1 ]] && ! have plink2; then
  echo "plink2 not found (Debian: apt-get install -y plink2): PLINK 2 is left out"
  use_plink=0
fi

# --- Commands ---------------------------------------------------------------------------
# name|command line (run in the scratch directory, split on spaces: no path holds one)
cd "$scratch"
commands=(
  "wc -l|wc -l $bim"
  "sparsik -t 2.4|$sparsik -so $bim out-t2.4.bim"
  "sparsik -b 1|$sparsik -so -b 1 $bim out-b1.bim"
  "sparsik -s 100000|$sparsik -so -s 100000 $bim out-s100000.bim"
)
if [[ $use_plink == 1 ]]; then
  commands+=("plink2 --bp-space 1000000|plink2 --silent --bfile $prefix --bp-space 1000000 --make-just-bim --out $scratch/plink2-bp1000000")
fi
if [[ "$scratch" == *" "* || "$build" == *" "* ]]; then
  echo "run.sh: the scratch and build directories must not contain spaces" >&2
  exit 2
fi

say "Warming the page cache"
cat "$bim" "$prefix.bed" "$prefix.fam" "$sparsik" >/dev/null

# Each command once, to check it works and to count what it keeps.
say "Checking the commands"
: >"$scratch/checks.tsv"
ok_commands=()
for entry in "${commands[@]}"; do
  name="${entry%%|*}"
  read -ra cmd <<<"${entry#*|}"
  if "${cmd[@]}" >"$scratch/check.out" 2>"$scratch/check.err"; then
    kept=""
    case "$name" in
      sparsik*) kept=$(wc -l <"$scratch/out-$(echo "${name#sparsik }" | tr -d ' -').bim") ;;
      plink2*) kept=$(wc -l <"$scratch/plink2-bp1000000.bim") ;;
    esac
    printf '%s\tok\t%s\n' "$name" "$kept" >>"$scratch/checks.tsv"
    ok_commands+=("$entry")
    echo "ok      $name${kept:+ (keeps $kept)}"
  else
    printf '%s\tfailed\t\n' "$name" >>"$scratch/checks.tsv"
    echo "FAILED  $name: $(head -c 300 "$scratch/check.err")"
  fi
done

# --- Times ------------------------------------------------------------------------------
times_json="$scratch/times-$records.json"
if have hyperfine; then
  say "Timing with hyperfine ($warmup warm-up runs, $runs runs each)"
  args=()
  for entry in "${ok_commands[@]}"; do args+=(-n "${entry%%|*}" "${entry#*|}"); done
  hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-json "$times_json" \
    "${args[@]}"
else
  say "Timing with a loop ($warmup warm-up runs, $runs runs each; hyperfine not found)"
  python3 - "$times_json" "$warmup" "$runs" "${ok_commands[@]}" <<'EOF'
import json, statistics, subprocess, sys, time
path, warmup, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
results = []
for entry in sys.argv[4:]:
    name, line = entry.split("|", 1)
    argv = line.split()
    for _ in range(warmup):
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - start)
    print(f"{name}: median {statistics.median(times):.3f} s")
    results.append({"command": name, "times": times, "mean": statistics.mean(times),
                    "stddev": statistics.stdev(times) if len(times) > 1 else 0.0,
                    "median": statistics.median(times), "min": min(times), "max": max(times)})
json.dump({"results": results}, open(path, "w"), indent=2)
EOF
fi

# --- Peak memory ------------------------------------------------------------------------
say "Peak memory"
memory_tsv="$scratch/memory-$records.tsv"
: >"$memory_tsv"
if have time && [[ -x /usr/bin/time ]] && /usr/bin/time -v true >/dev/null 2>&1; then
  for entry in "${ok_commands[@]}"; do
    name="${entry%%|*}"
    read -ra cmd <<<"${entry#*|}"
    /usr/bin/time -v "${cmd[@]}" >/dev/null 2>"$scratch/time-v.txt" || true
    kib=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$scratch/time-v.txt")
    printf '%s\t%s\n' "$name" "$kib" >>"$memory_tsv"
    echo "$name: $kib KiB"
  done
else
  # A child forked from a larger process (a shell, python) inherits its high-water mark
  # across exec, so only GNU time's small process measures it well.
  echo "GNU time not found (Debian: apt-get install -y time): peak memory not measured"
fi

# --- Profile ----------------------------------------------------------------------------
if [[ $profile == 1 ]]; then
  if have perf && perf stat -e task-clock true >/dev/null 2>&1; then
    for entry in "sparsik -t 2.4|$sparsik -so $bim out-t2.4.bim" \
      "sparsik -s 100000|$sparsik -so -s 100000 $bim out-s100000.bim"; do
      name="${entry%%|*}"
      read -ra cmd <<<"${entry#*|}"
      tag=$(echo "${name#sparsik }" | tr -d ' -')
      say "perf profile of $name"
      rm -f "$scratch/perf-$tag.data" "$scratch/phases-$tag.data"
      perf record -q -g -o "$scratch/perf-$tag.data" "${cmd[@]}" >/dev/null 2>&1 || true
      perf report -i "$scratch/perf-$tag.data" --no-children --stdio --percent-limit 0.5 \
        2>/dev/null | grep -E '^ +[0-9.]+%' >"$scratch/profile-$tag.txt" || true
      cat "$scratch/profile-$tag.txt"
      # Where the wall time goes: the output file is created once the input has been read
      # and thinned, so its openat splits the run into the reading pass and the writing pass.
      perf record -q -o "$scratch/phases-$tag.data" -e syscalls:sys_enter_openat \
        -e syscalls:sys_enter_exit_group "${cmd[@]}" >/dev/null 2>&1 || true
      perf script -i "$scratch/phases-$tag.data" -F time,event,trace 2>/dev/null | python3 -c '
import sys
first = created = end = None
for line in sys.stdin:
    fields = line.split()
    if not fields or not fields[0].endswith(":"):
        continue
    t = float(fields[0].rstrip(":"))
    first = t if first is None else first
    if "exit_group" in line:
        end = t
    elif created is None and "flags:" in line:
        flags = int(line.split("flags:")[1].split(",")[0], 16)
        if flags & 0o100:  # O_CREAT: the output file
            created = t
if first is None or created is None or end is None:
    print("phases: not found")
else:
    print(f"phases: start to output created (read, parse, thin) {created - first:.3f} s, "
          f"writing pass {end - created:.3f} s")' | tee "$scratch/phases-$tag.txt"
    done
  else
    echo "perf is missing or not allowed (Debian: linux-perf): no profile"
  fi
fi

# --- Thread scaling -----------------------------------------------------------------------
if [[ -n "$scaling" ]] && have hyperfine; then
  say "Thread scaling of sparsik -t 2.4 (SPARSIK_THREADS)"
  args=()
  for t in $scaling; do
    args+=(-n "SPARSIK_THREADS=$t" "env SPARSIK_THREADS=$t $sparsik -so $bim out-t2.4.bim")
  done
  hyperfine -N --style basic --warmup 1 --runs "$runs" \
    --export-json "$scratch/scaling-$records.json" "${args[@]}" >/dev/null
  python3 -c '
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    name, median, user, system = r["command"], r["median"], r["user"], r["system"]
    print(f"{name:>20}: median {median:.3f} s, user {user:.3f} s, system {system:.3f} s")
' "$scratch/scaling-$records.json" |
    tee "$scratch/scaling-$records.txt"
fi

# --- Against the machine's limits ----------------------------------------------------------
if [[ $limits == 1 ]]; then
  say "Against the machine's limits (taskset at 1, 2 and all cores)"
  python3 "$bench_dir/limits.py" --sparsik "$sparsik" --make-bim "$make_bim" --bim "$bim" \
    --scratch "$scratch" --runs "$runs" --markdown "$scratch/limits-$records.md" \
    "${reports[@]}" || true
fi

# --- Report -----------------------------------------------------------------------------
say "Results"
python3 "$bench_dir/report.py" --times "$times_json" --memory "$memory_tsv" \
  --checks "$scratch/checks.tsv" --records "$records" --bytes "$bim_bytes" \
  --markdown "$scratch/results-$records.md" || true
echo
echo "(markdown copy: $scratch/results-$records.md)"
exit 0
