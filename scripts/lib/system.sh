# shellcheck shell=bash
# Sourced by the scripts that install or remove Debian packages.

# Runs a command as root: directly when we are root, else through sudo.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# apt-get as root that waits (up to ten minutes) for another apt or dpkg run to
# release the dpkg lock instead of failing at once.
apt_get() {
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}
