#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang++ into build-fuzz and runs them.
#
#   scripts/fuzz.sh check   every target for a few seconds over its committed seeds
#                           (fuzz/corpus/<target>); part of `make test`
#   scripts/fuzz.sh run     every target for FUZZ_SECONDS (default 600) at low
#                           priority, keeping what it learns in build-fuzz/corpus
#
# FUZZ_TARGETS="fuzz_handle fuzz_canonical" picks targets; FUZZ_CHECK_SECONDS
# (default 5) bounds the check. A target that crashes or breaks a property leaves
# its input in build-fuzz/artifacts/<target>/ and makes the script exit non-zero.
set -uo pipefail
cd "$(dirname "$0")/.."

mode=${1:-check}
build=build-fuzz
all_targets="fuzz_search_body fuzz_fix_body fuzz_path_verify fuzz_handle fuzz_contains fuzz_canonical fuzz_static_path fuzz_http_date fuzz_json_writer"
targets=${FUZZ_TARGETS:-$all_targets}
jobs=${JOBS:-2}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is missing (make setup installs clang and libclang-rt-14-dev)" >&2
  exit 1
fi
if ! cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_RULE_MESSAGES=OFF --log-level=WARNING >/dev/null; then
  echo "fuzz: configuring $build failed" >&2
  exit 1
fi
# shellcheck disable=SC2086
if ! cmake --build "$build" -j"$jobs" --target $targets -- --no-print-directory >"$build/build.log" 2>&1; then
  grep -E "error|Error" "$build/build.log" | head -40 >&2
  echo "fuzz: building the targets failed (full log: $build/build.log)" >&2
  exit 1
fi

case "$mode" in
  check) seconds=${FUZZ_CHECK_SECONDS:-5}; runs=${FUZZ_CHECK_RUNS:-2000000}; prio="" ;;
  run) seconds=${FUZZ_SECONDS:-600}; runs=-1; prio="nice -n 19" ;;
  *) echo "usage: scripts/fuzz.sh check|run" >&2; exit 2 ;;
esac

failed=0
summary=()
for t in $targets; do
  seeds="fuzz/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$artifacts" "$seeds"
  if [ "$mode" = run ]; then
    corpus="$build/corpus/$t"
    mkdir -p "$corpus"
  else
    # New inputs of a short check are thrown away; the committed seeds stay as they are.
    corpus=$(mktemp -d "${TMPDIR:-/tmp}/quorrin-fuzz-$t.XXXXXX")
  fi
  log="$build/$t.$mode.log"
  start=$(date +%s)
  $prio "./$build/$t" -max_total_time="$seconds" -runs="$runs" -timeout=30 -rss_limit_mb=3072 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1
  rc=$?
  elapsed=$(( $(date +%s) - start ))
  execs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -1)
  units=$(find "$corpus" -type f | wc -l)
  [ "$mode" = check ] && rm -rf "$corpus"
  if [ $rc -eq 0 ]; then
    summary+=("$(printf '  %-18s ok      %10s inputs in %4ss, corpus %s' "$t" "${execs:-?}" "$elapsed" "$units")")
  else
    failed=1
    summary+=("$(printf '  %-18s FAILED  %10s inputs in %4ss (exit %s)' "$t" "${execs:-?}" "$elapsed" "$rc")")
    echo "---- $t failed; the end of its log ($log):" >&2
    grep -E "property failed|ERROR|SUMMARY|Test unit written|runtime error" "$log" | head -20 >&2
    tail -5 "$log" >&2
  fi
done

echo "fuzz ($mode):"
printf '%s\n' "${summary[@]}"
if [ $failed -ne 0 ]; then
  echo "fuzz: a target failed; its input is in $build/artifacts/<target>/ (replay: ./$build/<target> <file>)" >&2
  exit 1
fi
