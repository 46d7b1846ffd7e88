#!/usr/bin/env bash
# Builds the fuzz targets (the `fuzz` preset) and runs each one for a short,
# fixed time over its committed corpus, regression inputs included. Any
# finding (a crash, a broken property, a timeout, running out of memory)
# fails the run; its input is kept under build/fuzz/findings/<target>/.
#
# Usage: fuzz/run.sh [seconds per target]   (default 30)
# Installs the compiler and libraries it needs with apt-get when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
targets=(envelope payload frame base64 events)

# target_options: libFuzzer's limits for one target. fuzz_frame expands small
# recipes into frames up to the 16 MiB limit; one frame of a dense shape (a
# 16 MiB array of one-element arrays) takes about 15 s and 1.1 GB under the
# sanitizers, linear in its size, so that target gets a longer timeout (a
# quadratic decoder would still take far longer) and more memory, and
# schedules its inputs by their speed, so those few slow ones do not take the
# run's time from the many fast ones.
# An input is slow only past its target's timeout, which is a finding (a
# timeout-* artifact): libFuzzer's own slow-unit report (10 s by default)
# is set to the timeout, and a slow-unit-* artifact alone is no finding.
target_options() {
  case "$1" in
    frame) echo "-timeout=60 -report_slow_units=60 -rss_limit_mb=4096 -entropic_scale_per_exec_time=1" ;;
    *) echo "-timeout=10 -report_slow_units=10 -rss_limit_mb=2048" ;;
  esac
}

# findings_in: the artifacts in a directory that are findings, all but
# slow-unit-*.
findings_in() {
  find "$1" -mindepth 1 -maxdepth 1 ! -name 'slow-unit-*' -print -quit
}

packages=(cmake ninja-build libicu-dev clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake --preset fuzz
cmake --build --preset fuzz

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
findings="build/fuzz/findings"
rm -rf "$findings"

passed=0
failed=0
for target in "${targets[@]}"; do
  # New inputs go to a scratch directory listed first, so the committed
  # corpus is only read.
  mkdir -p "$work/$target/new" "$work/$target/artifacts"
  log="$work/$target/log"
  status=0
  read -r -a options <<<"$(target_options "$target")"
  "build/fuzz/fuzz/fuzz_${target}" -max_total_time="$seconds" "${options[@]}" \
    -dict=fuzz/qor.dict -print_final_stats=1 -artifact_prefix="$work/$target/artifacts/" \
    "$work/$target/new" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  stats="$(grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -n 1 || true)"
  if ((status != 0)) || [[ -n "$(findings_in "$work/$target/artifacts")" ]]; then
    echo "fuzz_${target}: FINDING (exit ${status})"
    tail -n 60 "$log"
    mkdir -p "$findings/$target"
    cp -r "$work/$target/artifacts/." "$findings/$target/"
    cp "$log" "$findings/$target/fuzz.log"
    failed=$((failed + 1))
  else
    echo "fuzz_${target}: no finding in ${seconds}s: ${stats}"
    passed=$((passed + 1))
  fi
done

echo "fuzz: ${passed} passed, ${failed} failed"
((failed == 0))
