#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config python3 openssl
      libboost-thread-dev libboost-log-dev libboost-filesystem-dev libboost-regex-dev
      libboost-iostreams-dev libboost-date-time-dev libboost-locale-dev libboost-chrono-dev
      libboost-timer-dev libboost-system-dev libboost-program-options-dev libboost-dev
      libcurl4-openssl-dev libssl-dev zlib1g-dev libbz2-dev libzip-dev rapidjson-dev
      googletest libgtest-dev libgmock-dev libbenchmark-dev libjemalloc-dev libmimalloc-dev
      libisal-dev clang libclang-rt-14-dev lld bzip2 xz-utils zstd zip unzip tzdata)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
