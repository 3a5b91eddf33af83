# shellcheck shell=bash
# Sourced by the CI steps that run tests.

# How many tests ctest runs at once. Most tests spend their time waiting on a
# private LAN of their own (time-outs, replies spread over seconds), not computing,
# so twice the processors the run may use keeps them busy.
test_jobs() {
    echo $(($(nproc) * 2))
}

# Runs a command or function that sends datagrams once no other step's such
# command runs (scripts/test runs steps side by side). Every network namespace of
# the machine shares the kernel's neighbour table, and one step's tests alone may
# fill most of it (600 of its 1,024 entries). A run that asks a few dozen
# addresses at most needs no turn: the table holds it beside a turn's.
lan_turn() {
    (
        flock 9
        "$@"
    ) 9>"${TMPDIR:-/tmp}/vestra-kit-lan.lock"
}

# Builds in the Ninja build directory $1 only what the tests whose names match
# the pattern $2 (as ctest -R reads it) run: the programs and libraries their
# commands and environments name, and what those need. Read from the generated
# test files, as ctest lists no command whose program is not built yet.
build_for_tests() {
    local dir outputs
    dir=$(cd "$1" && pwd)
    mapfile -t outputs < <(
        find "$dir" -name CTestTestfile.cmake -exec cat {} + |
            sed -nE 's/^(add_test|set_tests_properties)\(\[=\[([^]]+)\]=\] (.*)/\2 \3/p' |
            while read -r name rest; do [[ $name =~ $2 ]] && printf '%s\n' "$rest"; done |
            grep -oE "$dir/[^\";:= ]+" | sort -u | sed "s|^$dir/||" |
            grep -Fxf <(ninja -C "$dir" -t targets all | sed 's/: .*//')
    )
    [ "${#outputs[@]}" -gt 0 ] || { echo "no test matching $2 in $dir" >&2; return 1; }
    ninja -C "$dir" "${outputs[@]}"
}
