# Sourced first by scripts that open peer connections: unless the script already runs in a
# network namespace that has nothing but loopback, it is run again inside a new one (so no
# candidate can use another address).
if [ "$(ip -o link | wc -l)" -ne 1 ]; then
  [ -z "${KORVALEN_IN_NETNS:-}" ] || { echo "namespace has more than lo" >&2; exit 1; }
  NS=(unshare --net)
  [ "$(id -u)" -eq 0 ] || NS=(unshare --map-root-user --net)
  exec "${NS[@]}" env KORVALEN_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
