#!/usr/bin/env bash
# Runs the libFuzzer targets of a TW_FUZZ build.
#   fuzz/run.sh <build folder> <seconds per target> [target names...]
# FUZZ_PARALLEL targets run at a time (default 4), each with one job.
# New inputs go to <build>/fuzz-work/<name>/corpus (the seeds in
# fuzz/corpus/<name> are read, never written); crashes, leaks, time-outs and
# out-of-memory inputs go to <build>/fuzz-work/<name>/artifacts. A target may
# add libFuzzer flags in fuzz/<name>.options (one line) and a dictionary in
# fuzz/<name>.dict. Prints executions and coverage per target; exits 1 when a
# target left an artifact: add it to fuzz/corpus/<name>/ and fix the cause.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?build folder}" && pwd)"
seconds="${2:?seconds per target}"
shift 2
parallel="${FUZZ_PARALLEL:-4}"
# Any UBSan report ends the run, except in third-party headers.
export UBSAN_OPTIONS="suppressions=$here/../scripts/sanitizers/ubsan.supp:print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/*_fuzzer.cpp; do
    n="$(basename "$f" _fuzzer.cpp)"
    targets+=("$n")
  done
fi

run_one() {
  local name="$1"
  local bin="$build/fuzz/${name}_fuzzer"
  local work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus" "$work/artifacts" "$here/corpus/$name"
  if [ ! -x "$bin" ]; then
    echo "no fuzzer binary: $bin" >"$work/log"
    return
  fi
  local extra=()
  if [ -f "$here/$name.options" ]; then read -r -a extra <"$here/$name.options"; fi
  if [ -f "$here/$name.dict" ]; then extra+=("-dict=$here/$name.dict"); fi
  "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "${extra[@]}" \
    "$work/corpus" "$here/corpus/$name" >"$work/log" 2>&1
  echo $? >"$work/rc"
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-16s %12s %8s %8s %6s %s\n' target executions cov ft corpus findings
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  log="$work/log"
  execs="$(grep -a -o 'stat::number_of_executed_units: [0-9]*' "$log" 2>/dev/null | tail -1 | awk '{print $2}')"
  last="$(grep -a -E '^#[0-9]+' "$log" 2>/dev/null | tail -1)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
  corp="$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")"
  found="$(ls "$work/artifacts" 2>/dev/null | wc -l)"
  printf '%-16s %12s %8s %8s %6s %s\n' "$t" "${execs:--}" "${cov:--}" "${ft:--}" "${corp:--}" "$found"
  if [ "$found" -gt 0 ]; then
    status=1
    ls "$work/artifacts" | sed "s|^|    $work/artifacts/|"
  fi
done
exit $status
