#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds (60 by default), starting from the seed
# corpus in fuzz/corpus/<target>; what a run finds new goes to build/fuzz/corpus/<target>. Fails
# on the first finding, which libFuzzer leaves as a crash-* file in build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${2:-build/fuzz}"  # a build with NORVANE_BUILD_FUZZERS (the fuzz preset's, or asan's)
mkdir -p build/fuzz/findings
targets=(fuzz_sort_engine fuzz_notifications fuzz_conversion)
[ -x "$build/fuzz/fuzz_network_host" ] && targets+=(fuzz_network_host)
for target in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$target"
  echo "== $target for ${seconds} s"
  "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -max_len=4096 \
    -artifact_prefix=build/fuzz/findings/ "build/fuzz/corpus/$target" "fuzz/corpus/$target" 2>&1 |
    grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::average_exec_per_sec|==[0-9]+==ERROR|SUMMARY)|Done " || true
  if compgen -G "build/fuzz/findings/*" > /dev/null; then
    echo "findings in build/fuzz/findings:" && ls build/fuzz/findings
    exit 1
  fi
done
