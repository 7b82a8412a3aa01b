#!/usr/bin/env bash
# Runs one fuzz target on a fixed number of inputs, from a fixed seed, over its committed corpus. New inputs the run finds go
# to a scratch folder in the build tree, never into the source tree; a crash leaves its input in
# the build tree too and fails the test. Usage: run_fuzzer.sh <target> <seconds> <corpus> <scratch>
set -euo pipefail
target=$1 runs=$2 corpus=$3 scratch=$4
mkdir -p "$scratch/grown" "$scratch/crashes"
exec "$target" -runs="$runs" -seed=1 -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$scratch/crashes/" "$scratch/grown" "$corpus"
