#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)
# in build-fuzz and runs each for a bounded time on a copy of its seed corpus:
#   fuzz_cbor     the CBOR decoder and the reply lookups
#   fuzz_upgrade  the device side of a whole upgrade, scripted by the input
#   fuzz_station  the station over a bus whose plug-ins, pulls and faults the input scripts
#   FUZZ_SECONDS   run time of each target in seconds (default 60)
#   FUZZ_JOBS      build jobs (default 2)
#   FUZZ_TARGETS   the targets to run (default: all three)
# Exits non-zero when the build fails or a fuzzer reports a crash, a leak, undefined behaviour,
# a broken promise or a time-out; the input that caused it is kept in
# build-fuzz/fuzz-artifacts/<target>/. Every target runs even when one before it failed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-2}
targets=${FUZZ_TARGETS:-fuzz_cbor fuzz_upgrade fuzz_station}
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELL_FUZZ=ON -DPELL_BUILD_GUI=OFF -DPELL_BUILD_BENCHMARKS=OFF -DPELL_WERROR=ON
# The command line too: it is the rest of the code whose shared state clang checks against the
# mutexes named beside it (-Wthread-safety, an error here).
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $targets pell-x2-upgrade

# Per target: seed folder, longest input, dictionary.
options_of() {
  case "$1" in
    fuzz_cbor) echo "tests/fuzz/corpus -max_len=512 -dict=tests/fuzz/cbor.dict" ;;
    fuzz_upgrade) echo "tests/fuzz/device_corpus -max_len=4096 -dict=tests/fuzz/device.dict" ;;
    fuzz_station) echo "tests/fuzz/station_corpus -max_len=256 -dict=tests/fuzz/station.dict" ;;
    *) echo "unknown fuzz target: $1" >&2; return 1 ;;
  esac
}

failed=()
for target in $targets; do
  read -r seeds max_len dict <<<"$(options_of "$target")"
  # The fuzzer adds the inputs it finds to its corpus folder; keep the committed seeds unchanged.
  corpus="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus" "$artifacts"
  cp "$seeds"/* "$corpus/"

  echo "fuzz: running $target for ${seconds}s"
  status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/tests/fuzz/$target" \
      -max_total_time="$seconds" "$max_len" -timeout=10 -print_final_stats=1 "$dict" \
      -artifact_prefix="$artifacts/" "$corpus" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $target FAILED (exit $status); reproducer in $artifacts/" >&2
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no crash, leak, undefined behaviour or broken promise in ${seconds}s per target"
