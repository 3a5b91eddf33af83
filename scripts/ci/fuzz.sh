#!/usr/bin/env bash
# Builds the libFuzzer targets with ASan+UBSan (build-fuzz) and runs each for
# FUZZ_SECONDS (default 30) on a copy of the committed corpus, as many at once as
# there are processors. A crash, a sanitizer report or a broken property fails the
# step and leaves the input in build-fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps base hardening
# shellcheck source=../lib/llvm.sh
source scripts/lib/llvm.sh

seconds=${FUZZ_SECONDS:-30}
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ASAN_SYMBOLIZER_PATH=$(llvm_tool llvm-symbolizer)
export ASAN_SYMBOLIZER_PATH

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$(llvm_tool clang)" -DCMAKE_CXX_COMPILER="$(llvm_tool clang++)" \
    -DVESTRA_KIT_SANITIZE=address,undefined -DVESTRA_KIT_BUILD_FUZZERS=ON \
    -DVESTRA_KIT_BUILD_TESTS=OFF -DVESTRA_KIT_BUILD_TOOLS=OFF
cmake --build build-fuzz

# Datagrams (and so reply bodies) reach 64 KiB; requests come from hosts and are short.
declare -A max_len=([decoder]=65536 [receive]=65536 [request]=8192 [description]=65536)
# Runs one target on a copy of its corpus; its exit status goes to build-fuzz/TARGET.status.
fuzz() {
    local target=$1 work=build-fuzz/corpus/$1 status=0
    mkdir -p "$work" build-fuzz/artifacts
    cp fuzz/corpus/$target/* "$work"/
    build-fuzz/fuzz/${target}_fuzzer -max_total_time="$seconds" -max_len="${max_len[$target]}" \
        -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/$target- "$work" >build-fuzz/$target.log 2>&1 ||
        status=$?
    echo "$status" >build-fuzz/$target.status
}

# The targets side by side, each with a processor of its own for its time.
targets=(decoder request receive description)
rm -f build-fuzz/*.status
for target in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
    fuzz "$target" &
done
wait
for target in "${targets[@]}"; do
    status=$(cat build-fuzz/$target.status)
    echo "$target:"
    grep -E '^(Done|stat::number_of_executed_units)' build-fuzz/$target.log
    if [ "$status" -ne 0 ]; then
        tail -n 60 build-fuzz/$target.log
        echo "fuzz: $target found a fault (exit status $status)"
        exit 1
    fi
done
