#!/usr/bin/env bash
# Builds the CBOR fuzz target with clang (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)
# in build-fuzz and runs it for a bounded time on a copy of the seed corpus.
#   FUZZ_SECONDS   total run time in seconds (default 60)
#   FUZZ_JOBS      build jobs (default 2)
# Exits non-zero when the build fails or the fuzzer reports a crash, a leak, undefined behaviour
# or a time-out; the input that caused it is kept in build-fuzz/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-2}
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELL_FUZZ=ON -DPELL_BUILD_GUI=OFF -DPELL_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$jobs" --target fuzz_cbor

# The fuzzer adds the inputs it finds to its corpus folder; keep the committed seeds unchanged.
corpus="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
rm -rf "$corpus"
mkdir -p "$corpus" "$artifacts"
cp tests/fuzz/corpus/* "$corpus/"

echo "fuzz: running fuzz_cbor for ${seconds}s"
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/tests/fuzz/fuzz_cbor" \
    -max_total_time="$seconds" -max_len=512 -timeout=10 -print_final_stats=1 \
    -dict=tests/fuzz/cbor.dict \
    -artifact_prefix="$artifacts/" "$corpus" || status=$?

if [ "$status" -ne 0 ]; then
  echo "fuzz: FAILED (exit $status); reproducer in $artifacts/" >&2
  exit "$status"
fi
echo "fuzz: no crash, leak or undefined behaviour in ${seconds}s"
