#!/usr/bin/env bash
# Installs what the benchmarks compare against, from Debian's archive:
# RapidJSON, simdjson, nlohmann::json and Google Benchmark, and valgrind
# (callgrind counts the instructions per document; its header marks the
# counted region). Installs only what is missing, so running it again does
# nothing.
set -euo pipefail

packages=(rapidjson-dev libsimdjson-dev nlohmann-json3-dev libbenchmark-dev valgrind)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "bench peers: all installed"
  exit 0
fi

sudo=()
if ((EUID != 0)); then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
