#!/usr/bin/env bash
# The benchmark against the peer duplicate finders (`make bench`): installs the peers
# that are missing, builds the tree generator and the harness, makes the two trees
# (once; they are kept in $QUORRIN_BENCH_DIR, default /work/bench-trees) and times
# every tool on each tree. Tables go to build-bench/bench-<tree>.md.
# Quorrin itself is build/quorrin (`make bench` builds it first); QUORRIN_BIN names
# another binary.
set -euo pipefail
cd "$(dirname "$0")/.."

trees_dir="${QUORRIN_BENCH_DIR:-/work/bench-trees}"
quorrin_bin="${QUORRIN_BIN:-build/quorrin}"
runs="${QUORRIN_BENCH_RUNS:-5}"

peers=(jdupes fdupes rdfind rmlint duff)
missing=()
for p in "${peers[@]}"; do
  command -v "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! { apt-get update -qq >/dev/null && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }; then
    echo "bench: could not install ${missing[*]}; they are reported as missing"
  fi
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUORRIN_BENCH=ON -DQUORRIN_TESTS=OFF \
  -DCMAKE_RULE_MESSAGES=OFF --log-level=WARNING >/dev/null
cmake --build build-bench -j"${JOBS:-2}" --target gen_tree bench_harness -- --no-print-directory

build-bench/bench/gen_tree "$trees_dir"

status=0
for tree in mixed many; do
  build-bench/bench/bench_harness --tree "$trees_dir/$tree" --quorrin "$quorrin_bin" --runs "$runs" \
    --out "build-bench/bench-$tree.md" || status=1
done
if [ $status -ne 0 ]; then
  echo "bench: FAILED (see above)" >&2
fi
exit $status
