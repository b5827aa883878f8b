#!/usr/bin/env bash
# A test network of three namespaces, made and removed by the tests:
#   <prefix>-c  the client: its own resolver file (/etc/netns/<prefix>-c/resolv.conf,
#               which `ip netns exec` bind-mounts over /etc/resolv.conf in a private
#               mount namespace), uplink <prefix>-cu 10.200.1.2/24, default via 10.200.1.1
#   <prefix>-r  the router between the two links, forwarding
#   <prefix>-h  a host behind the router, <prefix>-hu 10.200.2.2/24
# Usage: netns.sh up PREFIX | down PREFIX   (PREFIX at most 10 characters)
# "up" removes whatever an earlier run with the same prefix left, and removes
# everything it made when any step fails. "down" never fails.
source "$(dirname "${BASH_SOURCE[0]}")/threeNamespaces.sh"

remove_extra() {
  rm -rf "/etc/netns/$C"
}

make_links() {
  # No duplicate address detection: a link-local address that is still
  # "tentative" when one snapshot is taken and settled at the next would make
  # two views of the same state differ.
  local ns
  for ns in "$C" "$R" "$H"; do
    in_ns "$ns" sysctl -q -w net.ipv6.conf.default.accept_dad=0
    in_ns "$ns" sysctl -q -w net.ipv6.conf.all.accept_dad=0
  done
  mkdir -p "/etc/netns/$C"
  printf '# test resolver of %s\nnameserver 10.200.1.1\nsearch test.example\noptions ndots:1\n' "$C" \
    > "/etc/netns/$C/resolv.conf"

  ip link add "$p-cu" type veth peer name "$p-rc"
  ip link set "$p-cu" netns "$C"
  ip link set "$p-rc" netns "$R"
  ip link add "$p-hu" type veth peer name "$p-rh"
  ip link set "$p-hu" netns "$H"
  ip link set "$p-rh" netns "$R"

  in_ns "$C" ip link set lo up
  in_ns "$C" ip addr add 10.200.1.2/24 dev "$p-cu"
  in_ns "$C" ip link set "$p-cu" up
  in_ns "$C" ip route add default via 10.200.1.1

  in_ns "$R" ip link set lo up
  in_ns "$R" ip addr add 10.200.1.1/24 dev "$p-rc"
  in_ns "$R" ip addr add 10.200.2.1/24 dev "$p-rh"
  in_ns "$R" ip link set "$p-rc" up
  in_ns "$R" ip link set "$p-rh" up
  in_ns "$R" sysctl -q -w net.ipv4.ip_forward=1

  in_ns "$H" ip link set lo up
  in_ns "$H" ip addr add 10.200.2.2/24 dev "$p-hu"
  in_ns "$H" ip link set "$p-hu" up
  in_ns "$H" ip route add default via 10.200.2.1
}

run_command
