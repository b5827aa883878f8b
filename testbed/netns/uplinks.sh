#!/usr/bin/env bash
# A client with two uplinks, for the path comparison tests; three namespaces,
# made and removed by the tests:
#   <prefix>-c  the client: wlan0 10.201.1.2/24 (the Wi-Fi uplink, holding the
#               default route via 10.201.1.1) and wwan0 10.201.2.2/24 (the
#               cellular uplink: a default route via 10.201.2.1 at metric 200,
#               which only sockets bound to wwan0 take)
#   <prefix>-r  the router: wl 10.201.1.1, ww 10.201.2.1, hs 10.201.3.1, forwarding
#   <prefix>-h  the far side: hu 10.201.3.2/24 (the relay node) and
#               10.201.3.3/24 (a public check point), default via 10.201.3.1
# Every link is made inside its namespaces, so nothing appears in the host's
# own namespace. Usage: uplinks.sh up PREFIX | down PREFIX (PREFIX at most 10
# characters). "up" removes what an earlier run left and, when a step fails,
# what it made; "down" never fails.
source "$(dirname "${BASH_SOURCE[0]}")/threeNamespaces.sh"

make_links() {
  local ns
  for ns in "$C" "$R" "$H"; do
    in_ns "$ns" sysctl -q -w net.ipv6.conf.default.disable_ipv6=1
    in_ns "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1
    # Replies on the cellular uplink come from addresses that the main table
    # routes over Wi-Fi: no reverse-path check.
    in_ns "$ns" sysctl -q -w net.ipv4.conf.all.rp_filter=0
    in_ns "$ns" sysctl -q -w net.ipv4.conf.default.rp_filter=0
    in_ns "$ns" ip link set lo up
  done

  in_ns "$C" ip link add wlan0 type veth peer name wl netns "$R"
  in_ns "$C" ip link add wwan0 type veth peer name ww netns "$R"
  in_ns "$R" ip link add hs type veth peer name hu netns "$H"

  in_ns "$C" ip addr add 10.201.1.2/24 dev wlan0
  in_ns "$C" ip addr add 10.201.2.2/24 dev wwan0
  in_ns "$C" ip link set wlan0 up
  in_ns "$C" ip link set wwan0 up
  in_ns "$C" ip route add default via 10.201.1.1 dev wlan0
  in_ns "$C" ip route add default via 10.201.2.1 dev wwan0 metric 200

  in_ns "$R" ip addr add 10.201.1.1/24 dev wl
  in_ns "$R" ip addr add 10.201.2.1/24 dev ww
  in_ns "$R" ip addr add 10.201.3.1/24 dev hs
  in_ns "$R" ip link set wl up
  in_ns "$R" ip link set ww up
  in_ns "$R" ip link set hs up
  in_ns "$R" sysctl -q -w net.ipv4.ip_forward=1

  in_ns "$H" ip addr add 10.201.3.2/24 dev hu
  in_ns "$H" ip addr add 10.201.3.3/24 dev hu
  in_ns "$H" ip link set hu up
  in_ns "$H" ip route add default via 10.201.3.1
}

run_command
