#!/usr/bin/env bash
# Makes the built Korvalen.app self-contained, from GStreamer's own macOS framework and the Qt
# Project's binaries (docs/macos.md explains each step):
#   1. the GStreamer plug-ins a session needs into Contents/PlugIns/gstreamer, the plug-in
#      scanner into Contents/MacOS (both from the framework, /Library/Frameworks/GStreamer.framework);
#   2. macdeployqt: Qt's frameworks, its plug-ins and the QML modules the screens import;
#   3. every library that any of those binaries, the program or libApp links from the framework
#      into Contents/Frameworks, thinned to x86_64, its references rewritten into the bundle, and
#      every absolute run path removed (an installed SDK must not hide a missed library);
#   4. the check: no Mach-O file of the bundle refers to a library outside it or macOS.
#
#   bash scripts/macos-bundle.sh build/src/host/Korvalen.app     steps 1-4 (macOS)
#   bash scripts/macos-bundle.sh --check Korvalen.app            step 4 alone (macOS)
#   bash scripts/macos-bundle.sh --plugins                       the plug-in list, with roles (anywhere)
# Sourced, it only defines the rules (tests/e2e/macos_bundle.sh checks them on Linux).
set -euo pipefail

# The framework's version folder; its lib/ holds the libraries (and lib/gstreamer-1.0 the
# plug-ins), libexec/gstreamer-1.0 the scanner.
GST_ROOT=${KORVALEN_GSTREAMER_ROOT:-/Library/Frameworks/GStreamer.framework/Versions/1.0}

# The plug-ins, each with its role:
#   session  a session here instantiates an element of it (the Linux test compares this set
#            with the elements a real self-test session creates, exactly);
#   offer    only probed for the offer's codecs, decoding a codec the agent may choose;
#   macos    macOS only.
# coreelements: queue, capsfilter, fakesink, funnel, identity; app: appsink; videoconvertscale:
# videoconvert; webrtc, nice, dtls, srtp, sctp: the peer connection; rtpmanager: rtpbin, the
# jitter buffer, RTX and storage; rtp: depayloaders, RED and ULPFEC; videoparsersbad: h264parse;
# libav: avdec_h264, the software decoder (the fallback on a Mac); applemedia: vtdec_hw, the
# VideoToolbox hardware decoder; vpx: VP8 and VP9; opus: the audio the offer may receive.
PLUGINS=(
  coreelements:session app:session videoconvertscale:session
  webrtc:session nice:session dtls:session srtp:session sctp:session
  rtpmanager:session rtp:session videoparsersbad:session libav:session
  applemedia:macos vpx:offer opus:offer
)
PLUGIN_FOLDER=Contents/PlugIns/gstreamer  # no dot in the name: codesign takes such a folder for a bundle

# What one library reference of a binary in the bundle becomes (printed):
#   keep         macOS's own, or already inside the bundle
#   qt           a Qt framework, deployed and rewritten by macdeployqt
#   copy NAME    a library of the GStreamer framework: copied to Contents/Frameworks/NAME and
#                referred to as @executable_path/../Frameworks/NAME
#   outside      anything else: the bundle would not start on a Mac without that file
# The framework names its libraries @rpath/lib/NAME (GStreamer 1.22-1.24), @rpath/NAME (1.26,
# cerbero's relocator) or by their absolute path under its root.
bundle_reference() {
  local ref=$1 name=${1##*/}
  case "$ref" in
    /usr/lib/* | /System/Library/*) echo keep ;;
    @executable_path/../Frameworks/*.dylib | @executable_path/../Frameworks/*.framework/*) echo keep ;;
    @rpath/Qt*.framework/Versions/*/Qt*) echo qt ;;
    @rpath/libApp.dylib) echo keep ;;  # the program's own library, beside Qt in Frameworks (macdeployqt)
    @rpath/lib/*/*) echo outside ;;
    @rpath/lib/*.dylib | "$GST_ROOT"/lib/*.dylib | /Library/Frameworks/GStreamer.framework/Versions/*/lib/*.dylib)
      [ "${ref#"$GST_ROOT"/lib/}" = "$name" ] || [ "${ref#@rpath/lib/}" = "$name" ] ||
        [[ "$ref" == /Library/Frameworks/GStreamer.framework/Versions/*/lib/"$name" ]] || { echo outside; return; }
      echo "copy $name" ;;
    @rpath/*/*) echo outside ;;
    @rpath/*.dylib) echo "copy $name" ;;
    *) echo outside ;;
  esac
}

# The plug-in file of NAME in FOLDER: meson names Darwin modules .dylib, cerbero's lists .so.
plugin_file() {
  local name=$1 folder=$2 file
  for file in "$folder/libgst$name.dylib" "$folder/libgst$name.so"; do
    [ -f "$file" ] && { echo "$file"; return 0; }
  done
  return 1
}

plugin_names() { local p; for p in "${PLUGINS[@]}"; do echo "${p%%:*}"; done; }

# The libraries a Mach-O file refers to (not its own id).
# (The x86_64 part of each: Qt's frameworks stay universal, and otool lists every part.)
references() {
  otool -arch x86_64 -L "$1" | tail -n +2 | awk '{print $1}' | grep -vxF "$(otool -arch x86_64 -D "$1" | tail -n +2)" || true
}
run_paths() { otool -arch x86_64 -l "$1" | awk '$1 == "cmd" {cmd = $2} cmd == "LC_RPATH" && $1 == "path" {print $2}'; }
mach_o_files() { find "$1/Contents" -type f \( -perm -u+x -o -name '*.dylib' -o -name '*.so' \) -print0 |
  while IFS= read -r -d '' f; do file -b "$f" | grep -q '^Mach-O' && echo "$f"; done; }

thin() {
  if [ "$(lipo -archs "$1")" != x86_64 ]; then lipo -thin x86_64 "$1" -output "$1.thin" && mv "$1.thin" "$1"; fi
}

# Step 3 for one file: its framework references into the bundle, the libraries copied (and queued).
bring_in() {
  local file=$1 frameworks=$2 ref rule name changed=0
  while read -r ref; do
    [ -n "$ref" ] || continue
    rule=$(bundle_reference "$ref")
    case "$rule" in
      keep | qt) ;;
      copy\ *)
        name=${rule#copy }
        if [ ! -f "$frameworks/$name" ]; then
          [ -f "$GST_ROOT/lib/$name" ] || { echo "$file needs $ref: no $GST_ROOT/lib/$name" >&2; exit 1; }
          cp "$GST_ROOT/lib/$name" "$frameworks/$name"
          chmod u+w "$frameworks/$name"
          thin "$frameworks/$name"
          install_name_tool -id "@executable_path/../Frameworks/$name" "$frameworks/$name"
          QUEUE[${#QUEUE[@]}]=$frameworks/$name
        fi
        install_name_tool -change "$ref" "@executable_path/../Frameworks/$name" "$file"
        changed=1 ;;
      *) echo "$file links $ref, which no rule brings into the bundle" >&2; exit 1 ;;
    esac
  done < <(references "$file")
  while read -r path; do
    case "$path" in /*) install_name_tool -delete_rpath "$path" "$file"; changed=1 ;; esac
  done < <(run_paths "$file")
  # install_name_tool and lipo void a signature; an ad-hoc one keeps every file loadable until
  # the release signing (the workflow's) signs it for real. Qt's frameworks keep their own unless
  # something here changed them.
  case "$file" in *.framework/*) [ "$changed" = 1 ] || return 0 ;; esac
  codesign --force --sign - "$file"
}

# Step 4: every reference of every Mach-O file resolves inside the bundle or to macOS, and no file
# keeps an absolute run path.
check_bundle() {
  local app=$1 file ref bad=0 name
  while read -r file; do
    while read -r ref; do
      [ -n "$ref" ] || continue
      case "$ref" in
        /usr/lib/* | /System/Library/*) continue ;;
        @executable_path/../Frameworks/*) [ -e "$app/Contents/Frameworks/${ref#@executable_path/../Frameworks/}" ] && continue ;;
        @rpath/*)
          name=${ref#@rpath/}
          [ -e "$app/Contents/Frameworks/$name" ] && continue ;;
        @loader_path/*) [ -e "$(dirname "$file")/${ref#@loader_path/}" ] && continue ;;
      esac
      echo "outside the bundle: $file -> $ref" >&2
      bad=1
    done < <(references "$file")
    while read -r ref; do
      case "$ref" in /*) echo "absolute run path: $file -> $ref" >&2; bad=1 ;; esac
    done < <(run_paths "$file")
  done < <(mach_o_files "$app")
  [ "$bad" = 0 ] || { echo "the bundle links libraries outside itself" >&2; return 1; }
  echo "bundle check: every library reference of $(mach_o_files "$app" | wc -l | tr -d ' ') files stays inside the bundle or macOS"
}

make_bundle() {
  local app=$1 src plugins frameworks name found
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  [ -d "$GST_ROOT/lib/gstreamer-1.0" ] || { echo "no GStreamer framework at $GST_ROOT" >&2; exit 1; }
  plugins=$app/$PLUGIN_FOLDER
  frameworks=$app/Contents/Frameworks
  mkdir -p "$plugins" "$frameworks"

  # 1. The plug-ins and the scanner.
  while read -r name; do
    found=$(plugin_file "$name" "$GST_ROOT/lib/gstreamer-1.0") ||
      { echo "no GStreamer plug-in $name in $GST_ROOT/lib/gstreamer-1.0" >&2; exit 1; }
    cp "$found" "$plugins/"
  done < <(plugin_names)
  cp "$GST_ROOT/libexec/gstreamer-1.0/gst-plugin-scanner" "$app/Contents/MacOS/"
  chmod u+w "$plugins"/* "$app/Contents/MacOS/gst-plugin-scanner"
  for f in "$plugins"/* "$app/Contents/MacOS/gst-plugin-scanner"; do thin "$f"; done

  # 2. The program's own library, found through the program's build run paths, then Qt: its
  # frameworks, plug-ins (platforms/libqcocoa, multimedia, ...) and the QML modules.
  while read -r path; do
    if [ -f "$path/libApp.dylib" ]; then cp "$path/libApp.dylib" "$frameworks/" && chmod u+w "$frameworks/libApp.dylib"; fi
  done < <(run_paths "$app/Contents/MacOS/Korvalen")
  [ -f "$frameworks/libApp.dylib" ] || { echo "no libApp.dylib on the program's run paths" >&2; exit 1; }
  macdeployqt "$app" -qmldir="$src/src/app/screens" -executable="$frameworks/libApp.dylib" -always-overwrite -verbose=1
  # Qt Multimedia serves only the video sink here, which its macOS backend (darwin) draws; its
  # FFmpeg backend would bring a second FFmpeg of the same names (libavcodec.61.dylib ...) as
  # GStreamer's, whose H.264 decoder is the fallback: the framework's are the ones kept.
  rm -f "$app/Contents/PlugIns/multimedia/libffmpegmediaplugin.dylib"
  rm -f "$frameworks"/libav*.dylib "$frameworks"/libsw*.dylib
  # The program finds Qt and its library in Contents/Frameworks.
  run_paths "$app/Contents/MacOS/Korvalen" | grep -qx '@executable_path/../Frameworks' ||
    install_name_tool -add_rpath @executable_path/../Frameworks "$app/Contents/MacOS/Korvalen"

  # 3. The framework's libraries, to the closure.
  # (A queue by index: bash 3.2, macOS's own, cannot expand an empty array under set -u.)
  QUEUE=()
  while read -r f; do QUEUE[${#QUEUE[@]}]=$f; done < <(mach_o_files "$app")
  local next=0
  while [ "$next" -lt "${#QUEUE[@]}" ]; do
    bring_in "${QUEUE[$next]}" "$frameworks"
    next=$((next + 1))
  done

  # 4.
  check_bundle "$app"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:?the path of Korvalen.app, --check APP or --plugins}" in
    --plugins) printf '%s\n' "${PLUGINS[@]}" ;;
    --check) check_bundle "${2:?the path of Korvalen.app}" ;;
    *) make_bundle "$1" ;;
  esac
fi
