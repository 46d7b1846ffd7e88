#!/usr/bin/env bash
# One command for the whole measurement: installs the peers (if missing),
# configures and builds the `bench` preset, and runs every benchmark; the
# ratio table comes last. Arguments go to the bench binary (for instance
# --benchmark_filter=json/ or --require, which makes a shortfall exit 1).
set -euo pipefail
cd "$(dirname "$0")/.."
bash bench/install-peers.sh
cmake --workflow --preset bench
exec build/bench/bench/qor_bench "$@"
