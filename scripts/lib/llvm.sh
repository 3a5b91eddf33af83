# shellcheck shell=bash
# Sourced by the scripts that build with clang or use other LLVM tools.

# The LLVM tool NAME of the first LLVM on PATH: unversioned, else the newest of
# Debian's versioned names (clang-19 ... clang-14). All tools come from the LLVM
# that clang comes from, so a symbolizer matches the compiler.
llvm_tool() {
    local version
    for version in "" -19 -18 -17 -16 -15 -14; do
        if command -v "clang$version" >/dev/null; then
            command -v "$1$version" && return
            echo "$1$version not found beside clang$version" >&2
            return 1
        fi
    done
    echo "no clang found (Debian package clang-14 or newer)" >&2
    return 1
}
