#!/usr/bin/env bash
# The files that ship beside the program, checked by the tools their formats come with: the
# desktop entry, the AppStream metadata, the macOS bundle's Info.plist, the committed icon PNGs
# against the SVG they are rendered from (scripts/render-icons.sh), the macOS workflow's YAML, one
# version everywhere; and no system path in the sources.
set -euo pipefail
SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
ID=app.korvalen.client

desktop-file-validate "$SRC/data/$ID.desktop" || fail "desktop entry"
# AppStream 1.0 (Debian 13) also wants a homepage, which this client has none of (its server is
# typed in): that warning alone is let through; any other finding fails, as with 0.16 (Debian 12).
if ! appstreamcli validate --no-net --pedantic "$SRC/data/$ID.metainfo.xml" >"$WORK/appstream" 2>&1; then
  grep -E '^[EW]: ' "$WORK/appstream" | grep -qv ': url-homepage-missing$' && fail "AppStream metadata: $(cat "$WORK/appstream")"
  grep -q '^W: .*: url-homepage-missing$' "$WORK/appstream" || fail "AppStream metadata: $(cat "$WORK/appstream")"
fi
yamllint -s -d '{extends: default, rules: {line-length: {max: 120}, document-start: disable, truthy: {check-keys: false}}}' \
  "$SRC/.github/workflows/macos.yml" || fail "macOS workflow"

# The bundle's information dictionary, filled in as CMake does, is a property list with every key
# the bundle needs and no capture usage strings (nothing is captured).
/usr/bin/python3 - "$SRC/src/host/Info.plist.in" <<'PY' || fail "Info.plist"
import plistlib, re, sys
text = re.sub(r"\$\{(\w+)\}", lambda m: {"MACOSX_BUNDLE_GUI_IDENTIFIER": "app.korvalen.client"}.get(m[1], "x"),
              open(sys.argv[1], encoding="utf-8").read())
info = plistlib.loads(text.encode())
need = ["CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion", "CFBundleExecutable",
        "CFBundleIconFile", "CFBundlePackageType", "LSMinimumSystemVersion", "NSHighResolutionCapable",
        "NSPrincipalClass"]
missing = [k for k in need if k not in info]
assert not missing, f"missing {missing}"
assert info["NSHighResolutionCapable"] is True
assert not {"NSMicrophoneUsageDescription", "NSCameraUsageDescription"} & set(info), "a capture usage string"
PY

# Nothing of the program is loaded from a system path: a bundle on another system has none of
# Debian's folders (fonts are asked for by family name, images come from the resources).
hits=$(grep -rnE 'file://|"/(usr|opt|etc)/' "$SRC/src" || true)
[ -z "$hits" ] || fail "the program names a system path: $hits"

VERSION=$(sed -n 's/^project(Korvalen VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
grep -q "<release version=\"$VERSION\"" "$SRC/data/$ID.metainfo.xml" || fail "metadata's release is not $VERSION"
head -1 "$SRC/data/debian/changelog" | grep -q "^korvalen ($VERSION)" || fail "changelog's version is not $VERSION"

# The PNGs are what the SVG renders to now, every pixel within 3 % (librsvg 2.60 of Debian 13 puts a
# few edge pixels up to 6 of 255 away from the 2.54 of Debian 12 that rendered them).
bash "$SRC/scripts/render-icons.sh" "$WORK/icons"
for rendered in $(cd "$WORK/icons" && find . -name '*.png'); do
  committed=$SRC/data/icons/$rendered
  [ -f "$committed" ] || fail "$rendered is not committed"
  diff=$(compare -metric AE -fuzz 3% "$committed" "$WORK/icons/$rendered" null: 2>&1) || true
  [ "$diff" = 0 ] || fail "$rendered differs from the SVG's rendering in $diff pixels: run scripts/render-icons.sh"
done
[ "$(cd "$SRC/data/icons" && find . -name '*.png' | wc -l)" = "$(cd "$WORK/icons" && find . -name '*.png' | wc -l)" ] ||
  fail "PNGs committed that the SVG does not render to"
echo "shipping files: ok"
