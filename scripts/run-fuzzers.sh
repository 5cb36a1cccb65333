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
  log="build/fuzz/$target.log"
  "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -max_len=4096 \
    -report_slow_units=60 \
    -artifact_prefix=build/fuzz/findings/ "build/fuzz/corpus/$target" "fuzz/corpus/$target" \
    > "$log" 2>&1 || true
  grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::average_exec_per_sec|==[0-9]+==ERROR|SUMMARY)|Done " "$log" || true
  if compgen -G "build/fuzz/findings/*" > /dev/null; then
    # What the target said before it stopped (its own message, the sanitizer's report), and the
    # finding's bytes, so that a log alone is enough to reproduce it.
    echo "the end of $target's output:" && grep -v -E "^#[0-9]+ " "$log" | tail -n 60
    echo "findings in build/fuzz/findings:" && ls build/fuzz/findings
    for finding in build/fuzz/findings/*; do echo "$finding:" && base64 -w 0 "$finding" && echo; done
    exit 1
  fi
done
