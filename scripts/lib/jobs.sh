# shellcheck shell=bash
# Sourced by the CI steps that run ctest.

# How many tests ctest runs at once. Most tests spend their time waiting on a
# private LAN of their own (time-outs, replies spread over seconds), not computing,
# so twice the processors the run may use keeps them busy.
test_jobs() {
    echo $(($(nproc) * 2))
}
