#!/usr/bin/env bash
# Times every seed of the libFuzzer targets of a TW_FUZZ build, each input run
# once by the target's own binary, and prints each target's slowest seed.
#   fuzz/seed_times.sh <build folder> [target names...]
# A seed may take at most a third of the per-input time-out the target fuzzes
# with (fuzz/run.sh's -timeout=20, or the one in fuzz/<name>.options): slower
# seeds are listed and the script exits 1. SEED_TIMES_ALL=1 lists every seed.
# A time is libFuzzer's for the input, a second run included when the first
# left memory allocated and the leak check runs the input again.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?build folder}" && pwd)"
shift
export UBSAN_OPTIONS="suppressions=$here/../scripts/sanitizers/ubsan.supp:print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/*_fuzzer.cpp; do targets+=("$(basename "$f" _fuzzer.cpp)"); done
fi

status=0
printf '%-16s %6s %9s %8s  %s\n' target seeds 'limit ms' 'max ms' 'slowest seed'
for t in "${targets[@]}"; do
  bin="$build/fuzz/${t}_fuzzer"
  seeds=("$here/corpus/$t"/*)
  if [ ! -x "$bin" ] || [ ! -e "${seeds[0]}" ]; then
    printf '%-16s %6s\n' "$t" '-'
    continue
  fi
  timeout=20
  extra=()
  if [ -f "$here/$t.options" ]; then
    read -r -a extra <"$here/$t.options"
    for o in "${extra[@]}"; do
      case "$o" in -timeout=*) timeout="${o#-timeout=}" ;; esac
    done
  fi
  limit=$((timeout * 1000 / 3))
  # Each seed alone in a fresh process, as the fuzzing meets it first (cut to
  # the target's -max_len), with no time-out so that its whole time is seen.
  times=""
  failed=0
  for seed in "${seeds[@]}"; do
    out="$("$bin" "${extra[@]}" -timeout=0 -rss_limit_mb=4096 -runs=1 "$seed" 2>&1)"
    rc=$?
    ms="$(sed -n 's/^Executed .* in \([0-9]*\) ms$/\1/p' <<<"$out")"
    if [ "$rc" -ne 0 ] || [ -z "$ms" ]; then
      echo "    $(basename "$seed"): the run failed (exit $rc)"
      failed=1
      continue
    fi
    times+="$ms $(basename "$seed")"$'\n'
  done
  times="$(sort -rn <<<"${times%$'\n'}")"
  read -r worst worst_seed <<<"$(head -1 <<<"$times")"
  printf '%-16s %6s %9s %8s  %s\n' "$t" "${#seeds[@]}" "$limit" "${worst:--}" "${worst_seed:-}"
  if [ "${SEED_TIMES_ALL:-0}" = 1 ]; then
    sed 's/^/    /' <<<"$times"
  fi
  [ "$failed" -eq 0 ] || status=1
  slow="$(awk -v limit="$limit" '$1 > limit' <<<"$times")"
  if [ -n "$slow" ]; then
    sed "s|^|    over a third of ${timeout} s: |" <<<"$slow"
    status=1
  fi
done
exit $status
