#!/usr/bin/env bash
# The Debian package end to end. Builds korvalen_<version>_amd64.deb with Debian's build flags
# (scripts/package.sh, in build-deb/ beside the build folder), checks it with lintian --pedantic
# (no tag at all, info ones included), installs it with apt on this machine, checks what it
# installed (desktop entry and AppStream metadata validate, manual page, run path, hardening,
# icons, --version, no path of the build machine), starts the INSTALLED program under Xvfb in a
# loopback-only namespace for one self-test session against the test server and agent (window
# title, class, icon, result), checks that every system file the running program used belongs to
# a package the package depends on, then purges it and checks that it left nothing behind.
#
#   bash tests/package/package.sh      (root: apt installs system-wide; run by scripts/test.sh)
#
# The package is system-wide, so runs from several work trees take turns (a lock in /tmp), and a
# korvalen package that is already installed is left alone: the test then refuses to run.
set -euo pipefail
SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BIN=${KORVALEN_BINARY_DIR:-$SRC/build}
PY=/usr/bin/python3
fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.log; do [ -s "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }; done
  exit 1
}

# The session, inside a namespace that has only loopback: $0 session WORK PROGRAM
if [ "${1:-}" = session ]; then
  WORK=$2 PROGRAM=$3
  PROGRAM_PATH=$(PATH=/usr/bin:/bin command -v "$PROGRAM")
  PIDS=()
  trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT
  [ "$(ip -o link | wc -l)" = 1 ] || fail "the session namespace has more than lo"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
  [ -s "$WORK/display" ] || fail "Xvfb did not start"
  export DISPLAY=":$(cat "$WORK/display")"
  openbox >"$WORK/openbox.log" 2>&1 &
  PIDS+=($!)
  "$PY" "$SRC/tools/testbed.py" --port 0 --code 314159265 --password 271828 --width 1280 --height 720 \
    --ready-file "$WORK/ready.json" >"$WORK/testbed.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 150); do [ -s "$WORK/ready.json" ] && break; sleep 0.1; done
  [ -s "$WORK/ready.json" ] || fail "test server not ready"
  mkdir -p "$WORK/home" "$WORK/tmp"
  # As a user starts it from a menu: by name, from PATH, with a clean environment. strace records
  # every file it opens (QML modules' qmldir files, fonts, data); it ends with the program's code.
  # (One file per thread: interleaved, a call's line can lose its path to "<... resumed>".)
  mkdir -p "$WORK/opened"
  strace -f -ff -qq --seccomp-bpf -e trace=open,openat -e status=successful -o "$WORK/opened/trace" \
    env -i PATH=/usr/bin:/bin HOME="$WORK/home" TMPDIR="$WORK/tmp" DISPLAY="$DISPLAY" \
    KORVALEN_SELFTEST=1 KORVALEN_TEST_SERVER="$(jq -r .server "$WORK/ready.json")" \
    KORVALEN_TEST_CODE=314159265 KORVALEN_TEST_PASSWORD=271828 \
    "$PROGRAM" >"$WORK/korvalen.log" 2>&1 &
  APP=$!
  PIDS+=("$APP")
  titled=""
  : >"$WORK/maps"
  # Until it ends: the window's title once, and every file the program maps (libraries,
  # plug-ins, fonts). Plug-in files that Qt or GStreamer only open to read what they are count
  # only once mapped, so the libraries are taken from here and all else from strace's record.
  for _ in $(seq 1200); do
    kill -0 "$APP" 2>/dev/null || break
    program=$(awk '{print $1}' "/proc/$APP/task/$APP/children" 2>/dev/null || true)
    if [ -z "$titled" ]; then
      titled=$(xdotool search --name '^Korvalen v0\.2\.8$' 2>/dev/null | head -1 || true)
      if [ -n "$titled" ]; then
        xprop -id "$titled" WM_CLASS >"$WORK/wm_class" 2>&1 || true
        xprop -len 1000000 -id "$titled" _NET_WM_ICON >"$WORK/wm_icon" 2>&1 || true
      fi
    fi
    # (Before env has run the program, the process is still env.)
    [ -n "$program" ] && [ "$(readlink "/proc/$program/exe" 2>/dev/null)" = "$PROGRAM_PATH" ] &&
      awk '$6 ~ /^\// {print $6}' "/proc/$program/maps" >>"$WORK/maps" 2>/dev/null || true
    sleep 0.1
  done
  rc=0
  wait "$APP" || rc=$?
  [ -n "$titled" ] || fail "no window titled 'Korvalen v0.2.8'"
  # Task bars match the window to the desktop entry by its class, and show its own icon.
  [ "$(cat "$WORK/wm_class")" = 'WM_CLASS(STRING) = "Korvalen", "Korvalen"' ] || fail "window class: $(cat "$WORK/wm_class")"
  for size in 32 64 256; do
    grep -q "Icon ($size x $size)" "$WORK/wm_icon" || fail "the window has no ${size}x$size icon: $(grep Icon "$WORK/wm_icon")"
  done
  [ "$rc" = 0 ] || fail "the installed program's self-test exited $rc: $(cat "$WORK/tmp/korvalen-selftest.json" 2>/dev/null)"
  jq -e '.ok == true and .connected == true and .control_open == true and .stats.framesDecoded > 0' \
    "$WORK/tmp/korvalen-selftest.json" >/dev/null || fail "self-test result: $(cat "$WORK/tmp/korvalen-selftest.json")"
  exit 0
fi

[ "$(id -u)" = 0 ] || { echo "SKIP: installing a package needs root"; exit 77; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
exec 9>/tmp/korvalen-package-test.lock
flock 9

VERSION=$(sed -n 's/^project(Korvalen VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
PACKAGE_DIR=${KORVALEN_PACKAGE_DIR:-$BIN-deb}
DEB=$PACKAGE_DIR/korvalen_${VERSION}_amd64.deb
LIBDIR=/usr/lib/x86_64-linux-gnu/korvalen
APT=(env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300)
installed() { dpkg-query -W -f='${db:Status-Status}' korvalen 2>/dev/null | grep -qv '^not-installed$'; }
! installed || fail "a korvalen package is already on this machine (dpkg -l korvalen): remove it first"

rm -f "$DEB"
KORVALEN_PACKAGE_DIR=$PACKAGE_DIR bash "$SRC/scripts/package.sh" >"$WORK/package.log" 2>&1 || fail "scripts/package.sh failed"
[ -f "$DEB" ] || fail "no $DEB"
# Debian's policy checker, pedantic: no error, no warning, and no info tag either (README.md names
# the ones that would be accepted and why; none is).
ACCEPTED_TAGS=()
lintian --pedantic --display-info --tag-display-limit 0 "$DEB" 2>/dev/null | grep -E '^[EWIPX]: ' >"$WORK/lintian" || true
while read -r line; do
  tag=$(awk '{print $3}' <<<"$line")
  case "$line" in
    [EW]:*) fail "lintian: $line" ;;
    *) printf '%s\n' "${ACCEPTED_TAGS[@]}" | grep -qx "$tag" || fail "lintian (not among the accepted tags): $line" ;;
  esac
done <"$WORK/lintian"
for field in Package:korvalen Version:$VERSION Architecture:amd64 Section:net; do
  [ "$(dpkg-deb -f "$DEB" "${field%%:*}")" = "${field#*:}" ] || fail "control field ${field%%:*}: $(dpkg-deb -f "$DEB" "${field%%:*}")"
done
depends=$(dpkg-deb -f "$DEB" Depends)
for p in libqt6quick6 libqt6multimedia6 libgstreamer1.0-0 libgstreamer-plugins-bad1.0-0 libnice10 \
  qml6-module-qtquick-controls qml6-module-qtmultimedia gstreamer1.0-plugins-bad gstreamer1.0-nice \
  gstreamer1.0-libav gstreamer1.0-plugins-base gstreamer1.0-plugins-good fonts-noto-cjk; do
  grep -Eq "(^|, )$p( |,|$)" <<<"$depends" || fail "Depends lacks $p: $depends"
done

# What the system holds before, to compare with what it holds after the purge. (Caches that
# triggers rebuild, such as the desktop database, count as content, not as new files.)
snapshot() { find /usr /etc /opt /var/lib -xdev 2>/dev/null | sort; }
snapshot >"$WORK/before"

"${APT[@]}" install "$DEB" >"$WORK/apt-install.log" 2>&1 || fail "apt-get install failed"
installed || fail "not installed after apt-get install"
purge() { "${APT[@]}" purge korvalen >"$WORK/apt-purge.log" 2>&1; }
trap 'installed && purge; rm -rf "$WORK"' EXIT

dpkg -L korvalen >"$WORK/files"
for f in /usr/bin/Korvalen $LIBDIR/libApp.so /usr/share/man/man1/Korvalen.1.gz /usr/share/applications/app.korvalen.client.desktop \
  /usr/share/metainfo/app.korvalen.client.metainfo.xml /usr/share/icons/hicolor/scalable/apps/app.korvalen.client.svg \
  /usr/share/doc/korvalen/copyright /usr/share/doc/korvalen/changelog.gz; do
  grep -qx "$f" "$WORK/files" && [ -f "$f" ] || fail "not installed: $f"
done
for size in 16 24 32 48 64 128 256 512; do
  icon=/usr/share/icons/hicolor/${size}x${size}/apps/app.korvalen.client.png
  [ "$(identify -format '%wx%h' "$icon" 2>/dev/null)" = "${size}x${size}" ] || fail "icon $icon is not ${size}x${size}"
done
desktop-file-validate /usr/share/applications/app.korvalen.client.desktop || fail "desktop entry does not validate"
appstreamcli validate --no-net /usr/share/metainfo/app.korvalen.client.metainfo.xml >"$WORK/appstream.log" 2>&1 ||
  fail "AppStream metadata does not validate"
grep -q "<release version=\"$VERSION\"" /usr/share/metainfo/app.korvalen.client.metainfo.xml || fail "metadata names another release"
zcat /usr/share/doc/korvalen/changelog.gz | head -1 | grep -q "^korvalen ($VERSION)" || fail "changelog names another version"

# The program finds its library through its own run path, and nothing points into the build tree.
runpath=$(readelf -d /usr/bin/Korvalen | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/../lib/x86_64-linux-gnu/korvalen' ] || fail "run path: '$runpath'"
ldd /usr/bin/Korvalen >"$WORK/ldd"
grep -q "libApp.so => /usr/bin/../lib/x86_64-linux-gnu/korvalen/libApp.so" "$WORK/ldd" || fail "libApp.so: $(grep libApp "$WORK/ldd")"
! grep -q "not found" "$WORK/ldd" || fail "unresolved libraries: $(grep 'not found' "$WORK/ldd")"
# Nothing names the folders it was built from (-ffile-prefix-map: __FILE__ in Qt's warnings).
for folder in "$PACKAGE_DIR" "$SRC"; do
  ! grep -qaF "$folder" /usr/bin/Korvalen $LIBDIR/libApp.so || fail "the installed files name $folder"
done
# Debian's hardening: bound at start (-z now), fortified calls, no compiler notes left behind.
for f in /usr/bin/Korvalen $LIBDIR/libApp.so; do
  grep -q 'FLAGS.*BIND_NOW' <(readelf -d "$f") || fail "$f is not linked with -z now"
  grep -q GNU_RELRO <(readelf -l "$f") || fail "$f has no read-only relocations"
  ! grep -q '\.comment' <(readelf -S "$f") || fail "$f keeps its .comment section"
done
grep -q '__[a-z]*_chk@' <(readelf -s --wide $LIBDIR/libApp.so) || fail "libApp.so calls no fortified function"
# The manual page is the program's own help, and man reads it without a complaint.
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l /usr/share/man/man1/Korvalen.1.gz >"$WORK/man.txt" 2>"$WORK/man.err" ||
  fail "man: $(head -5 "$WORK/man.err")"
grep -q 'KORVALEN_SELFTEST' "$WORK/man.txt" || fail "the manual page does not name KORVALEN_SELFTEST"
[ ! -s "$WORK/man.err" ] || fail "man complains about the manual page: $(head -5 "$WORK/man.err")"
[ "$(env -i PATH=/usr/bin:/bin Korvalen --version)" = "Korvalen $VERSION" ] || fail "Korvalen --version"

NS=(unshare --net)
bash -c "$(printf '%q ' "${NS[@]}") bash -c 'ip link set lo up && exec bash \"\$0\" \"\$@\"' $(printf '%q ' "$0" session "$WORK" Korvalen)" ||
  exit 1

# Every system file the session mapped or opened comes from a package in the dependency closure.
apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances korvalen 2>/dev/null | grep -E '^[a-z0-9]' | sed 's/:.*//' | sort -u >"$WORK/closure"
# Files opened by name that are not libraries, where Qt and GStreamer keep what they load (QML
# modules, fonts, plug-in data). Elsewhere the libraries read optional settings (OpenSSL's and
# GIO's configuration, the icon theme's index) that need no package.
cat "$WORK"/opened/trace.* | sed -n 's/^open[a-z]*([^"]*"\([^"]*\)".*/\1/p' | grep -v '\.so\(\.[0-9.]*\)\?$' |
  grep -E '^/usr/(lib/x86_64-linux-gnu/(qt6|gstreamer-1.0)|share/(qt6|fonts))/' >>"$WORK/maps" || true
grep -q '/qt6/qml/QtQuick/Controls/qmldir' "$WORK/maps" || fail "strace saw no QML module opened: $(cat "$WORK"/opened/trace.* | wc -l) opens"
sort -u "$WORK/maps" | grep '^/usr/' | grep -v "^/usr/lib/locale/" |
  while read -r f; do if [ -f "$f" ]; then echo "$f"; fi; done >"$WORK/mapped"
missing=""
while read -r path; do
  # With the merged /usr, dpkg knows many libraries by their /lib name.
  owner=$( (dpkg -S "$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null) | head -1 | sed 's/:.*//; s/, .*//') || true
  [ -n "$owner" ] || { missing+=" $path(no package)"; continue; }
  grep -qx "$owner" "$WORK/closure" || missing+=" $path($owner)"
done <"$WORK/mapped"
[ -z "$missing" ] || fail "the session used files of packages korvalen does not depend on:$missing"
echo "the session used $(wc -l <"$WORK/mapped") system files, all from $(wc -l <"$WORK/closure") packages in the closure"
# (Told, not checked: a listed dependency this session did not use may serve another path, such
# as a codec the agent did not choose.)
unused=""
for p in $(sed -n '/^set(KORVALEN_RUNTIME_DEPENDS/,/^list(JOIN/p' "$SRC/cmake/Packaging.cmake" |
  grep -v -e '#' -e '^set(' -e '^list(' | tr -d ')'); do
  dpkg -L "$p" 2>/dev/null | grep -qxFf - "$WORK/mapped" || unused+=" $p"
done
[ -z "$unused" ] || echo "listed dependencies none of whose files the session used:$unused"

purge || fail "apt-get purge failed"
! installed || fail "still installed after the purge"
snapshot >"$WORK/after"
left=$(comm -13 "$WORK/before" "$WORK/after")
gone=$(comm -23 "$WORK/before" "$WORK/after")
[ -z "$left" ] || fail "left behind after the purge: $left"
[ -z "$gone" ] || fail "gone after the purge: $gone"
echo "package: ok"
