#!/usr/bin/env bash
# The tree on Debian 13 (trixie: GStreamer 1.26, Qt 6.8, GCC 14, aiortc 1.11). A Debian 13 root
# made from Debian's own packages (mmdebstrap from deb.debian.org) holds the build and test packages
# of scripts/install-deps.sh; the tree builds there into its own build dir and the tests run there
# inside a network namespace that has only loopback, as scripts/test.sh runs them on the host.
#
#   bash scripts/debian13.sh                  makes (or reuses) the root, builds, runs every test
#   bash scripts/debian13.sh -R api_client    the same; the arguments go to ctest
#   bash scripts/debian13.sh --root           makes (or reuses) the root only
#   bash scripts/debian13.sh --run CMD...     runs CMD in the root from the current directory, in
#                                             the caller's network namespace (so a host process in
#                                             the same loopback namespace reaches it)
#
# The root is outside the clone, at $KORVALEN_DEBIAN13_ROOT (/var/cache/korvalen/debian13), so a
# later run and every clone on the machine reuse it. It counts as made only once its marker file
# is there (written last, with the recipe's hash and the packages installed); a list with packages
# the root lacks installs them there. The downloaded packages are kept beside it (.debs), so a root
# made again does not fetch them again. Chroot and mounts need root: without it this exits 77.
set -euo pipefail
TOP=$(cd "$(dirname "$0")/.." && pwd)
ROOT=${KORVALEN_DEBIAN13_ROOT:-/var/cache/korvalen/debian13}
MIRROR=${KORVALEN_DEBIAN13_MIRROR:-http://deb.debian.org/debian}
BUILD_DIR=${KORVALEN_DEBIAN13_BUILD_DIR:-build-debian13}
MARKER=$ROOT/.korvalen-root
# What makes the root: changing any of it makes the root again from nothing.
RECIPE="mmdebstrap --variant=apt --components=main trixie $MIRROR"

# Already inside the root (its marker is at /): a command runs as it is.
if [ -f /.korvalen-root ] && [ "${1:-}" = --run ]; then
  shift
  exec "$@"
fi
if [ -f /.korvalen-root ] && [ "${1:-}" = --root ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "debian13.sh: needs root (chroot and mounts); skipped" >&2
  exit 77
fi

# The host's list with Debian 13's names where they differ: clang 19 is trixie's clang, and Qt's
# SVG image plugin (the toolbar's icons) moved out of libqt6svg6 into a package of its own.
packages() {
  bash "$TOP/scripts/install-deps.sh" --list |
    sed -e 's/^libclang-rt-[0-9]*-dev$/libclang-rt-19-dev/' -e 's/^libqt6svg6$/libqt6svg6\nqt6-svg-plugins/' | sort -u
}

# CMD in the root, from directory $1, in the caller's network namespace. Its mounts are made in a
# private mount namespace, so they end with it and the host never sees them. /tmp is the host's,
# so X displays' lock files and files handed to a process in the root are seen on both sides.
in_root() {
  local cwd=$1; shift
  local envs=(HOME=/root LANG=C.UTF-8 "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
  local name
  for name in $(compgen -e); do
    case $name in KORVALEN_DEBIAN13_*) ;; KORVALEN_*|QT_*|QSG_*|GST_*|CTEST_*|TERM) envs+=("$name=${!name}") ;; esac
  done
  unshare --mount --propagation private bash -c '
    set -e
    root=$1 top=$2 cwd=$3; shift 3
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
    mount --rbind /sys "$root/sys"
    mount --bind /tmp "$root/tmp"
    for dir in "$top" "$cwd"; do
      [ "$dir" != / ] || continue
      [ -d "$root$dir" ] && mountpoint -q "$root$dir" && continue
      mkdir -p "$root$dir" && mount --bind "$dir" "$root$dir"
    done
    exec chroot "$root" /usr/bin/env -i "$@"
  ' in-root "$ROOT" "$TOP" "$cwd" "${envs[@]}" bash -c 'cd "$0" && exec "$@"' "$cwd" "$@"
}

# Removes a root that is not (or no longer) in use. mmdebstrap mounts /proc, /dev and /sys in the
# root it makes; one it left mounted when killed is unmounted first, or rm would go through it.
remove_root() {
  local dir=$1 mounts
  [ -e "$dir" ] || return 0
  mounts=$(findmnt -rn -o TARGET | grep -F "$dir/" | sort -r || true)
  for m in $mounts; do umount -l "$m"; done
  rm -rf --one-file-system "$dir"
}

make_root() {
  local want recipe_hash cache=$ROOT.debs
  want=$(packages)
  recipe_hash=$(printf '%s\n' "$RECIPE" | sha256sum | cut -d' ' -f1)
  # Without the lock when the root is made and has every package: runs hold it shared for as long
  # as they last, and a run started from inside another must not wait for it.
  if [ -f "$MARKER" ] && [ "$(head -n1 "$MARKER")" = "$recipe_hash" ] &&
     [ -z "$(comm -23 <(printf '%s\n' "$want") <(tail -n +2 "$MARKER" | sort -u))" ]; then
    return
  fi
  mkdir -p "$(dirname "$ROOT")"
  exec {lock}>"$ROOT.lock"
  flock -x "$lock"
  if [ -f "$MARKER" ] && [ "$(head -n1 "$MARKER")" = "$recipe_hash" ]; then
    local missing
    missing=$(comm -23 <(printf '%s\n' "$want") <(tail -n +2 "$MARKER" | sort -u))
    if [ -n "$missing" ]; then
      echo "== Debian 13 root: adding $(echo $missing)"
      cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
      # shellcheck disable=SC2086
      in_root / bash -c 'export DEBIAN_FRONTEND=noninteractive; apt-get update -qq &&
        apt-get install -y -qq --no-install-recommends "$@" && apt-get clean' apt $missing
      { echo "$recipe_hash"; { tail -n +2 "$MARKER"; printf '%s\n' "$want"; } | sort -u; } >"$MARKER.new"
      mv "$MARKER.new" "$MARKER"
    fi
    exec {lock}>&-
    return
  fi
  echo "== Debian 13 root: making $ROOT from $MIRROR"
  local started=$SECONDS
  remove_root "$ROOT.new"
  mkdir -p "$cache"
  mmdebstrap --quiet --variant=apt --components=main --include="$(echo $want | tr ' ' ,)" \
    --aptopt='APT::Install-Recommends "false"' \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
    --setup-hook="sync-in $cache /var/cache/apt/archives/" \
    --customize-hook="sync-out /var/cache/apt/archives $cache" \
    trixie "$ROOT.new" "$MIRROR"
  # mmdebstrap leaves the chroot's resolv.conf empty; apt in the root needs it when the list grows.
  cp /etc/resolv.conf "$ROOT.new/etc/resolv.conf"
  { echo "$recipe_hash"; printf '%s\n' "$want"; } >"$ROOT.new/.korvalen-root"
  remove_root "$ROOT"
  mv "$ROOT.new" "$ROOT"
  echo "== Debian 13 root: made in $((SECONDS - started)) s"
  exec {lock}>&-
}

# A command under a shared hold of the root, so the root is never made again beneath it; the hold
# is not passed to what the command leaves running.
held() {
  flock -s -o "$ROOT.lock" "$@"
}

# All in one compound command, read whole before it runs: a checkout that changes this file
# beneath a running pass changes nothing in it.
{
case "${1:-}" in
  --root)
    make_root
    ;;
  --run)
    shift
    [ $# -gt 0 ] || { echo "usage: debian13.sh --run CMD..." >&2; exit 2; }
    make_root
    held bash "$0" --in-root "$PWD" "$@"
    ;;
  --in-root)
    shift
    cwd=$1; shift
    in_root "$cwd" "$@"
    ;;
  *)
    make_root
    started=$SECONDS
    held bash "$0" --in-root "$TOP" bash -c '
      cmake -S . -B "$0" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${KORVALEN_CMAKE_ARGS:-} >/dev/null &&
      cmake --build "$0"' "$BUILD_DIR"
    echo "== Debian 13: built in $((SECONDS - started)) s"
    started=$SECONDS
    rc=0
    held unshare --net bash -c 'ip link set lo up && exec bash "$0" --in-root "$1" ctest --test-dir "$2" \
      --output-on-failure -j "${KORVALEN_TEST_JOBS:-4}" "${@:3}"' "$0" "$TOP" "$BUILD_DIR" "$@" || rc=$?
    echo "== Debian 13: tests ran in $((SECONDS - started)) s"
    exit "$rc"
    ;;
esac
exit
}
