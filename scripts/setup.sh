#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing that is already there.
# Idempotent and quiet when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(g++ cmake make pkg-config git
      libcpp-httplib-dev nlohmann-json3-dev libssl-dev zlib1g-dev libutf8proc-dev
      libgtest-dev libgmock-dev
      chromium clang libclang-rt-14-dev)
command -v node >/dev/null 2>&1 || debs+=(nodejs)
command -v npm >/dev/null 2>&1 || debs+=(npm)

missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front-end libraries, pinned by package-lock.json. Reinstalled only when the lock changed.
if [ -f package-lock.json ]; then
  if ! cmp -s package-lock.json node_modules/.quorrin-lock 2>/dev/null; then
    echo "setup: npm ci"
    npm ci --no-audit --no-fund --loglevel=error >/dev/null
    cp package-lock.json node_modules/.quorrin-lock
  fi
fi
