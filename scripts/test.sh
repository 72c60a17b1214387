#!/usr/bin/env bash
# Builds and runs every test. Options:
#   --sanitize   build in build-asan with AddressSanitizer + UndefinedBehaviorSanitizer
#   --tsan       build with ThreadSanitizer in build-tsan; runs all but the kernel-path tests,
#                the window's with the suppressions for Qt's uninstrumented internals
#   --fuzz       build the fuzz targets with clang and run them for a bounded time
set -euo pipefail
cd "$(dirname "$0")/.."

variant=plain
for arg in "$@"; do
  case "$arg" in
    --sanitize) variant=asan ;;
    --tsan) variant=tsan ;;
    --fuzz) variant=fuzz ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

case "$variant" in
  plain)
    scripts/deps.sh
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELL_BUILD_GUI=ON -DPELL_BUILD_TESTS=ON -DPELL_BUILD_BENCHMARKS=ON -DPELL_WERROR=ON
    cmake --build build -j "$jobs"
    ctest --test-dir build --output-on-failure -j "$jobs"
    ;;
  asan)
    scripts/deps.sh
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELL_BUILD_GUI=ON -DPELL_BUILD_TESTS=ON -DPELL_SANITIZE=ON -DPELL_WERROR=ON
    cmake --build build-asan -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" \
      ctest --test-dir build-asan --output-on-failure -j "$jobs"
    ;;
  tsan)
    # The kernel-path tests stay out: their children run under umockdev's preload library. The
    # window's and its controller's tests run with tests/tsan-qt.supp, which covers the hand-overs
    # inside Qt's libraries (not built for ThreadSanitizer) and nothing of the project's own; the
    # other tests, the command line's threads among them, run without it.
    scripts/deps.sh
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELL_BUILD_GUI=ON -DPELL_BUILD_TESTS=ON -DPELL_TSAN=ON -DPELL_WERROR=ON
    cmake --build build-tsan -j "$jobs"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      ctest --test-dir build-tsan --output-on-failure -j "$jobs" -E '^(app|kernel)\.'
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan-qt.supp" \
      ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R '^app\.'

    ;;
  fuzz)
    scripts/deps.sh --fuzz
    scripts/fuzz.sh
    ;;
esac
