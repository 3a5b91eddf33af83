# shellcheck shell=bash
# Sourced by the scripts that check which interfaces a network namespace has.

# Prints the names of all interfaces, space separated ("lo vkh "). Any arguments
# are a command prefix that picks the namespace, e.g. nsenter --net=NETNS --.
link_names() {
    "$@" ip -o link show | awk -F': ' '{ sub(/@.*/, "", $2); printf "%s ", $2 }'
}
