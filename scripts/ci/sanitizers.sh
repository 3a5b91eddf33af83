#!/usr/bin/env bash
# The whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan),
# and the concurrency, callback-threading, stock-host, hostile-traffic, planned and end-to-end searches under ThreadSanitizer
# (build-tsan, which builds only what those run). Any sanitizer report ends the test with an error, which fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps base hardening
# shellcheck source=../lib/llvm.sh
source scripts/lib/llvm.sh
# shellcheck source=../lib/testing.sh
source scripts/lib/testing.sh

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:verify_asan_link_order=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ASAN_SYMBOLIZER_PATH=$(llvm_tool llvm-symbolizer)
export ASAN_SYMBOLIZER_PATH TSAN_SYMBOLIZER_PATH=$ASAN_SYMBOLIZER_PATH
clang=$(llvm_tool clang)
clangxx=$(llvm_tool clang++)

# Configures build directory $1 with sanitizers $2 and builds it whole or, given
# a test name pattern $3, what those tests run.
build() {
    local dir=$1 sanitizers=$2 start=$SECONDS
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER="$clang" -DCMAKE_CXX_COMPILER="$clangxx" -DVESTRA_KIT_SANITIZE="$sanitizers"
    if [ $# -gt 2 ]; then
        build_for_tests "$dir" "$3"
    else
        cmake --build "$dir"
    fi
    echo "--- $dir built in $((SECONDS - start)) s"
}

start=$SECONDS
build build-asan address,undefined
# log_rotation_test runs under libfaketime's LD_PRELOAD, which hangs with the ASan
# runtime; it is left out. Two tests run without leak detection (tests/CMakeLists.txt).
lan_turn ctest --test-dir build-asan --output-on-failure -j"$(test_jobs)" -E '^log_rotation_test$'
echo "--- ASan+UBSan tests in $((SECONDS - start)) s"

start=$SECONDS
tsan_tests='^(search_e2e_test(\.[0-9]+)?|callback_threading_test|search_lifecycle_test|stock_host_test|delivery_test|concurrent_searches_stress_test|hostile_traffic_test|planned_search_test|vestra_search_test)$'
build build-tsan thread "$tsan_tests"
lan_turn ctest --test-dir build-tsan --output-on-failure -j"$(test_jobs)" -R "$tsan_tests"
echo "--- TSan tests in $((SECONDS - start)) s"
