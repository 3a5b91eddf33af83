#!/usr/bin/env bash
# The Windows DLL: cross-build with mingw-w64, check its tables, and run its tests
# under Wine on a private LAN with two host addresses, then the adapter test on a
# LAN of two networks. The simulated devices are a Linux program, built here on
# its own (build-simulator/), so this step waits for no other.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=../lib/testing.sh
source scripts/lib/testing.sh

scripts/install-deps windows

cmake -S . -B build-simulator -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESTRA_KIT_BUILD_TESTS=OFF >/dev/null
cmake --build build-simulator --target vestra_device_simulator
cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
    -DVESTRA_KIT_SIMULATOR="$PWD/build-simulator/tools/vestra_device_simulator"
cmake --build build-windows

# One Wine prefix per private LAN, made inside it; no server may be running for it
# out here, or Windows programs would use this machine's network.
prefixes=()
trap 'rm -rf "${prefixes[@]}"' EXIT
new_prefix() {
    prefix=$(mktemp -d "${TMPDIR:-/tmp}/vestra-wine.XXXXXX")
    prefixes+=("$prefix")
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    WINEPREFIX=$prefix wineserver -w 2>/dev/null || true
}

# The two Wine sessions, side by side: adapters on two networks, whose addresses
# change during the test, shown when both have ended; and every other test but the
# log tests, which assume Linux line ends and a Linux console (the linux step runs them).
wine_sessions() {
    local adapters_prefix=$1 prefix=$2 adapters_log=$3 adapters status=0 adapters_status=0
    scripts/privlan --networks 2 -- tests/windows/wine-session "$adapters_prefix" \
        ctest --test-dir build-windows --output-on-failure -L two_networks >"$adapters_log" 2>&1 &
    adapters=$!
    scripts/privlan --host-addr 10.77.0.2/16 -- tests/windows/wine-session "$prefix" \
        ctest --test-dir build-windows --output-on-failure -j"$(test_jobs)" -E '^log_' -LE two_networks || status=$?
    wait "$adapters" || adapters_status=$?
    cat "$adapters_log"
    [ "$status" -eq 0 ] && [ "$adapters_status" -eq 0 ]
}
new_prefix
adapters_prefix=$prefix
new_prefix
adapters_log=$(mktemp "${TMPDIR:-/tmp}/vestra-wine-adapters.XXXXXX")
prefixes+=("$adapters_log")
lan_turn wine_sessions "$adapters_prefix" "$prefix" "$adapters_log"

