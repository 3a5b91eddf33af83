#!/usr/bin/env bash
# The Linux library: the source format, the build and every test (unit tests and
# searches on the private LAN).
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=../lib/testing.sh
source scripts/lib/testing.sh

scripts/format --check
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
lan_turn ctest --test-dir build --output-on-failure -j"$(test_jobs)"
