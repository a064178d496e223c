#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time, seeded with the kept corpus, and fails if
# any of them finds a crash, a hang or a disagreement; each such input is printed (its path
# and its bytes in hex) so it can be copied into fuzz/corpus/<target>/ as a regression case.
#
#   fuzz/run.sh [-b BUILD_DIR] [-t SECONDS] [-d SCRATCH_DIR] [TARGET...]
#
#   -b DIR   build directory of the fuzz preset (default: build/fuzz in the repository)
#   -t SEC   time each target runs (default 60)
#   -d DIR   where new corpus inputs, crash inputs and logs go (default: a new directory
#            under $TMPDIR, kept afterwards); never the repository's corpus
#   TARGET   fuzz_numbers, fuzz_advance, fuzz_map (default: all three)
#
# The kept corpus is only read. Build first: cmake --preset fuzz && cmake --build --preset fuzz
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build/fuzz"
seconds=60
scratch=""
usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//'; }
while [[ $# -gt 0 ]]; do
  case "$1" in
    -b) build="$2"; shift 2 ;;
    -t) seconds="$2"; shift 2 ;;
    -d) scratch="$2"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "fuzz/run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
done
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz/run.sh: -t needs a positive number" >&2; exit 2; }
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(fuzz_numbers fuzz_advance fuzz_map)
if [[ -z "$scratch" ]]; then
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/sparsik-fuzz.XXXXXX")"
fi
mkdir -p "$scratch"
scratch="$(cd "$scratch" && pwd)"
build="$(cd "$build" && pwd)"

# Options of each target beyond the common ones (see fuzz/README.md): fuzz_advance reads only
# the first few dozen bytes; fuzz_map's rejected maps would fill the log with error messages.
target_options() {
  case "$1" in
    fuzz_numbers) echo "-use_value_profile=1" ;;
    fuzz_advance) echo "-max_len=64" ;;
    fuzz_map) echo "-close_fd_mask=2" ;;
    *) echo "fuzz/run.sh: unknown target $1" >&2; return 1 ;;
  esac
}

failed=()
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  corpus="$repo/fuzz/corpus/$target"
  [[ -x "$binary" ]] || { echo "fuzz/run.sh: $binary is not built" >&2; exit 2; }
  [[ -d "$corpus" ]] || { echo "fuzz/run.sh: no kept corpus $corpus" >&2; exit 2; }
  work="$scratch/$target/corpus"
  artifacts="$scratch/$target/artifacts"
  log="$scratch/$target/log.txt"
  mkdir -p "$work" "$artifacts"
  read -ra extra <<<"$(target_options "$target")"
  echo "fuzzing $target for ${seconds} s, seeded with $corpus"
  status=0
  # fuzz_map changes the current directory during a run: every path given is absolute.
  "$binary" "$work" "$corpus" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${extra[@]}" >"$log" 2>&1 || status=$?
  grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)|^#[0-9]+ *DONE' "$log" || true
  found=("$artifacts"/*)
  if [[ $status -ne 0 || -e "${found[0]}" ]]; then
    failed+=("$target")
    echo "FAILED $target (exit status $status); the end of its log ($log):"
    tail -n 60 "$log"
    for input in "${found[@]}"; do
      [[ -e "$input" ]] || continue
      echo "input: $input ($(stat -c %s "$input") bytes)"
      od -A x -t x1z -v "$input"
    done
  fi
done

echo "new inputs, logs and any crash inputs: $scratch"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
