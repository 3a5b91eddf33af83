#!/usr/bin/env bash
# What a host developer gets: builds the Debian packages and checks them with
# lintian, installs the library into a staging prefix, builds the consumer
# projects against it (through find_package and through pkg-config) and runs
# them on the private LAN, runs the CLI tests on the installed vestra-discover
# and the Python tests on the installed library; then installs the Debian
# packages, builds and runs a consumer against /usr, uses the tool, the Python
# module and the C# wrapper from them, and purges them.
# Last, the Windows ZIP from a cross build, and a C host linked against it.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
scripts/install-deps packages
# shellcheck source=../lib/system.sh
source scripts/lib/system.sh
# shellcheck source=../lib/llvm.sh
source scripts/lib/llvm.sh
# shellcheck source=../lib/testing.sh
source scripts/lib/testing.sh

# Prints its one argument, an expanded glob: fails when the glob named no file or several.
only_path() {
    if [ $# -ne 1 ] || [ ! -e "$1" ]; then
        echo "expected exactly one path, got: $*" >&2
        return 1
    fi
    printf '%s\n' "$1"
}

work=$root/build-packages
rm -rf "$work"
mkdir -p "$work"
build=$work/build
stage=$work/stage
sim=$build/tools/vestra_device_simulator

step() { echo "--- $* ($((SECONDS - start)) s)"; }

# The consumers, the Python tests and the packaged programs ask a few dozen
# addresses at most: their LANs take no turn (lan_turn in scripts/lib/testing.sh).
start=$SECONDS

step "Debian packages"
scripts/build-debs "$work/debs" >"$work/debs.log" 2>&1 || { tail -n 40 "$work/debs.log"; exit 1; }
debs=("$work"/debs/*.deb)
[ -e "${debs[0]}" ] || { echo "scripts/build-debs made no .deb" >&2; exit 1; }
for deb in "${debs[@]}"; do
    dpkg-deb -W --showformat='${Package} ${Version} ${Architecture}  Depends: ${Depends}\n' "$deb"
done
# Errors and warnings fail the step; every tag shown, informational ones too.
changes=$(only_path "$work"/debs/*.changes)
lintian --pedantic -I --show-overrides --fail-on error,warning "$changes"
echo "lintian: no error or warning"

step "package build for a staging prefix"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DVESTRA_KIT_BUILD_TOOLS=ON -DVESTRA_KIT_BUILD_TESTS=ON >/dev/null
# Only what the checks below need; the unit tests ran in the linux step.
cmake --build "$build" --target Vestra_kit vestra_discover vestra_device_simulator vestra_kit_no_sockets \
    cli_test cli_interface_test
cmake --install "$build" --prefix "$stage" >/dev/null
pc=$(only_path "$(find "$stage" -name vestra_kit.pc)")
pcdir=$(dirname "$pc")

# Runs the consumer programs in $1 against three simulated devices.
run_consumers() {
    local log
    log=$(mktemp -t vestra-consumer-sim.XXXXXX)
    scripts/privlan --sim-bin "$sim" --sim "--devices 3 --log $log" -- tests/consumer/check.py "$1" "$log"
    rm -f "$log"
}

# Configures and builds the consumer project into $1 with the remaining cmake arguments.
build_consumer() {
    local dir=$1
    shift
    cmake -S tests/consumer -B "$dir" -G Ninja "$@" | grep 'Vestra_kit through'
    cmake --build "$dir" >/dev/null
}

step "consumers through find_package, staging prefix"
build_consumer "$work/consumer-config" -DCMAKE_PREFIX_PATH="$stage"
run_consumers "$work/consumer-config"

step "consumers through pkg-config, staging prefix"
PKG_CONFIG_PATH=$pcdir build_consumer "$work/consumer-pkgconfig" -DVESTRA_KIT_CONSUMER_WITH=pkg-config
run_consumers "$work/consumer-pkgconfig"

step "Python package: pip install in a fresh venv, tests against it and the installed library"
# No package index here: wheel comes from Debian's python3-wheel-whl, setuptools
# from the venv itself, hence --no-index --no-build-isolation.
venv=$work/venv
/usr/bin/python3 -m venv "$venv"
wheel=$(only_path /usr/share/python-wheels/wheel-*.whl)
"$venv/bin/pip" install -q --no-index "$wheel"
"$venv/bin/pip" install -q --no-index --no-build-isolation ./python
"$venv/bin/pip" show vestra-kit | sed -n '1,2p'
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
library=$(only_path "$(find "$stage" -name libVestra_kit.so.1)")
VESTRA_KIT_LIBRARY=$library scripts/privlan --sim-bin "$sim" --sim "--devices 2" -- "$venv/bin/python" -c '
import vestra_kit
assert vestra_kit.__file__.startswith("'"$site"'"), vestra_kit.__file__
print("venv:", vestra_kit.__version__, vestra_kit.__file__, len(vestra_kit.search(timeout=1)), "devices")'
# Debian's pytest runs the tests on the package pip installed.
VESTRA_KIT_TEST_INSTALLED=1 PYTHONPATH=$site VESTRA_KIT_LIBRARY=$library VESTRA_SIMULATOR=$sim \
    VESTRA_PRIVLAN_DEVICE=$root/scripts/privlan-device \
    scripts/privlan -- /usr/bin/python3 -m pytest -p no:cacheprovider -q python/tests

step "the Debian packages installed"
packages=(libvestra-kit1 libvestra-kit-dev vestra-kit-tools python3-vestra-kit)
package_files=()
for package in "${packages[@]}"; do package_files+=("$(only_path "$work/debs/${package}"_*.deb)"); done
# apt-get rather than dpkg: it waits for another apt or dpkg run to release the lock.
trap 'apt_get purge -y -q "${packages[@]}" >/dev/null' EXIT
apt_get install -y -q --no-install-recommends "${package_files[@]}" >/dev/null
readelf -d /usr/lib/x86_64-linux-gnu/libVestra_kit.so.1 | grep -E 'SONAME|NEEDED'
ls -l /usr/lib/x86_64-linux-gnu/libVestra_kit.so*
# The system's own directories need no -I or -L; the host guide and the pages it links come with -dev.
flags=$(pkg-config --cflags --libs vestra_kit | xargs)
[ "$flags" = "-lVestra_kit" ] || { echo "vestra_kit.pc gives '$flags', expected -lVestra_kit" >&2; exit 1; }
ls /usr/share/doc/libvestra-kit-dev/host-guide.md* /usr/share/doc/libvestra-kit-dev/troubleshooting.md* \
    /usr/share/doc/libvestra-kit-dev/examples/search_controlled.c
build_consumer "$work/consumer-usr"
run_consumers "$work/consumer-usr"
# The C# wrapper comes with the development files; built from there with the
# wrapper's test program, it runs on Mono against the installed library.
wrapper=/usr/share/vestra-kit/csharp/VestraKit.cs
owner=$(dpkg -S "$wrapper")
[ "${owner%%:*}" = libvestra-kit-dev ] || { echo "$wrapper belongs to '$owner', not libvestra-kit-dev" >&2; exit 1; }
mcs -nologo -warnaserror -out:"$work/VestraKitTest.exe" "$wrapper" tests/hosts/mono/VestraKitTest.cs
version=$(dpkg-query -W -f='${Version}' libvestra-kit1)
scripts/privlan --sim-bin "$sim" --sim "--devices 3" -- mono "$work/VestraKitTest.exe" sync 3 "${version%-*}"
# The tool, and the Python module from the package, find the library where the package put it.
scripts/privlan --sim-bin "$sim" --sim "--devices 2" -- sh -c '
    set -e
    test "$(vestra-discover --json | /usr/bin/python3 -c "import json,sys; print(len(json.load(sys.stdin)))")" = 2
    # The module turns the trace off, so its standard output is the count alone.
    test "$(/usr/bin/python3 -c "import vestra_kit; print(len(vestra_kit.search()))")" = 2'

step "Windows ZIP from a cross build of the DLL"
# With the default generator (Unix Makefiles) and no build type: what a host
# developer's first build gets is a Release DLL, and the demo links its main from it.
cmake -S . -B "$work/windows" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
    -DVESTRA_KIT_BUILD_TESTS=OFF >/dev/null
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$work/windows/CMakeCache.txt"
cmake --build "$work/windows" -j"$(nproc)" >/dev/null
ls -l "$work"/windows/bin/vestra_kit_demo.exe
(cd "$work/windows" && cpack -G ZIP)
mkdir "$work/zip"
zip=$(only_path "$work"/windows/packages/*.zip)
(cd "$work/zip" && cmake -E tar xf "$zip")
tree=$(only_path "$work"/zip/*)
for file in bin/Vestra_kit.dll bin/vestra-discover.exe lib/libVestra_kit.dll.a lib/Vestra_kit.lib lib/Vestra_kit.def \
    include/Vestra_kit/exports.h include/Vestra_kit/commondefine.h python/vestra_kit/__init__.py \
    csharp/VestraKit.cs README.txt LICENSE.txt; do
    [ -f "$tree/$file" ] || { echo "the ZIP lacks $file" >&2; exit 1; }
done
(cd "$tree" && find . -type f | sort)
# Both binaries carry a version resource (tests/windows reads it under Wine).
for binary in bin/Vestra_kit.dll bin/vestra-discover.exe; do
    x86_64-w64-mingw32-objdump -h "$tree/$binary" | grep -q ' \.rsrc ' || { echo "$binary has no resources" >&2; exit 1; }
done
# The DLL exports exactly what its .def lists: the library's own symbols.
tests/windows/check-dll x86_64-w64-mingw32-objdump "$tree/bin/Vestra_kit.dll" "$tree/lib/Vestra_kit.def" src/exports.list
# A C host builds from the ZIP alone and imports its functions from Vestra_kit.dll.
x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Wextra -Werror -I"$tree/include" tests/consumer/host.c \
    -L"$tree/lib" -lVestra_kit -o "$work/zip/consumer_c.exe"
x86_64-w64-mingw32-objdump -p "$work/zip/consumer_c.exe" | grep -A3 'DLL Name: Vestra_kit.dll' | grep -q searchDevice
# So does a host linked the MSVC way, against Vestra_kit.lib (the windows step runs it under Wine).
clang=$(llvm_tool clang)
lld_link=$(llvm_tool lld-link)
"$clang" --target=x86_64-pc-windows-msvc -ffreestanding -fno-stack-protector -O2 -Wall -Wextra -Werror \
    -I"$tree/include/Vestra_kit" -c tests/windows/msvc_host.c -o "$work/zip/msvc_host.obj"
"$lld_link" /nologo /subsystem:console /entry:start /nodefaultlib /out:"$work/zip/msvc_host.exe" \
    "$work/zip/msvc_host.obj" "$tree/lib/Vestra_kit.lib" /usr/x86_64-w64-mingw32/lib/libkernel32.a
x86_64-w64-mingw32-objdump -p "$work/zip/msvc_host.exe" | grep -A5 'DLL Name: Vestra_kit.dll' | grep -q releaseSearchResult
echo "MSVC-style host linked against the ZIP's Vestra_kit.lib"


# Last: the CLI tests fill enough of the neighbour table to wait for their turn,
# which the other steps' tests may hold a while; everything above runs meanwhile.
# In the turn, cli_test's cases in two shards (270 entries each) and the
# interface test run side by side, each shown whole when all have ended.
cli_tests() {
    local runs=() logs=() status=0 k
    for k in 0 1; do
        logs+=("$work/cli_test.$k.log")
        GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$k VESTRA_NO_SOCKETS=$no_sockets \
            scripts/privlan -- "$build/tests/cli_test" >"${logs[-1]}" 2>&1 &
        runs+=($!)
    done
    logs+=("$work/cli_interface_test.log")
    scripts/privlan --networks 2 -- "$build/tests/cli_interface_test" >"${logs[-1]}" 2>&1 &
    runs+=($!)
    for k in "${!runs[@]}"; do
        wait "${runs[$k]}" || status=1
        cat "${logs[$k]}"
    done
    return "$status"
}
step "CLI tests, installed vestra-discover"
no_sockets=$(only_path "$build"/tests/*no_sockets.so)
export VESTRA_DISCOVER=$stage/bin/vestra-discover VESTRA_SIMULATOR=$sim VESTRA_PRIVLAN_DEVICE=$root/scripts/privlan-device
lan_turn cli_tests

step "done"
