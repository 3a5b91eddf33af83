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
