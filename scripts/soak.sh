#!/usr/bin/env bash
# Soak test of the real service: builds it with ASan+UBSan and with TSan (in
# build-soak-asan and build-soak-tsan) and runs soak/soak.mjs against each for
# SOAK_SECONDS (default 600) on 127.0.0.1:38889.
#
#   SOAK_BUILDS="asan tsan"   the builds to soak ("release" also works)
#   SOAK_SECONDS=600          load time per build
#   SOAK_RSS_MB=32            bound on resident-memory growth after the warm-up
#   SOAK_NETNS=0              run in the machine's network namespace
#
# Where it may (root, unshare), each run gets a network namespace of its own: its
# 127.0.0.1:38889 is then free whatever else runs on the machine, and nothing else
# is disturbed. Otherwise the run stops at once if the port is taken.
set -uo pipefail
cd "$(dirname "$0")/.."

builds=${SOAK_BUILDS:-asan tsan}
jobs=${JOBS:-2}
status=0
results=()

own_netns=0
if [ "${SOAK_NETNS:-1}" != 0 ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
   unshare -n true 2>/dev/null; then
  own_netns=1
fi

for b in $builds; do
  case "$b" in
    asan) san=address; bound=${SOAK_RSS_MB:-32} ;;
    tsan) san=thread; bound=${SOAK_RSS_MB:-32} ;;
    release) san=""; bound=${SOAK_RSS_MB:-32} ;;
    *) echo "soak: unknown build $b (asan, tsan, release)" >&2; exit 2 ;;
  esac
  dir=build-soak-$b
  echo "soak: building $dir"
  if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORRIN_SANITIZE="$san" -DQUORRIN_TESTS=OFF \
         -DCMAKE_RULE_MESSAGES=OFF --log-level=WARNING >/dev/null ||
     ! cmake --build "$dir" -j"$jobs" --target quorrin -- --no-print-directory >"$dir.build.log" 2>&1; then
    tail -20 "$dir.build.log" >&2
    echo "soak: building $dir failed" >&2
    exit 1
  fi
  export QUORRIN_BIN="$PWD/$dir/quorrin" SOAK_LABEL="$b" SOAK_RSS_MB="$bound"
  if [ $own_netns = 1 ]; then
    unshare -n sh -c 'ip link set lo up && exec node soak/soak.mjs'
  else
    node soak/soak.mjs
  fi
  rc=$?
  if [ $rc -eq 0 ]; then results+=("  $b: passed"); else results+=("  $b: FAILED"); status=1; fi
done

echo "soak:"
printf '%s\n' "${results[@]}"
exit $status
