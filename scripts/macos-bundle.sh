#!/usr/bin/env bash
# macOS only: makes the built Korvalen.app self-contained and zips it beside the build folder.
# Copies the GStreamer plug-ins a session needs and the plug-in scanner from Homebrew's
# GStreamer into the bundle, then lets macdeployqt bring in Qt, the QML modules the screens
# import and every library those binaries link, with their references rewritten into the bundle.
#   bash scripts/macos-bundle.sh build/src/host/Korvalen.app
set -euo pipefail
APP=${1:?the path of Korvalen.app}
SRC=$(cd "$(dirname "$0")/.." && pwd)
GST=$(brew --prefix gstreamer)
# Homebrew ships the ICE plug-in in a formula of its own (libnice-gstreamer).
FOLDERS=("$GST/lib/gstreamer-1.0" "$(brew --prefix libnice-gstreamer)/lib/gstreamer-1.0")
PLUGINS=$APP/Contents/PlugIns/gstreamer-1.0

# coreelements: queue, capsfilter, fakesink; app: appsink; videoconvertscale: videoconvert;
# webrtc, nice, dtls, srtp, sctp: the peer connection; rtpmanager, rtp: the RTP session, jitter
# buffer, depayloaders, RED and FEC; videoparsersbad: h264parse; applemedia: vtdec (VideoToolbox);
# libav: avdec_h264, the software fallback; vpx, opus: the other codecs the offer lists.
mkdir -p "$PLUGINS"
for name in coreelements app videoconvertscale webrtc nice dtls srtp sctp rtpmanager rtp \
  videoparsersbad applemedia libav vpx opus; do
  found=""
  for folder in "${FOLDERS[@]}"; do
    for file in "$folder/libgst$name.dylib" "$folder/libgst$name.so"; do
      [ -z "$found" ] && [ -f "$file" ] && found=$file
    done
  done
  [ -n "$found" ] || { echo "no GStreamer plug-in $name in ${FOLDERS[*]}" >&2; exit 1; }
  cp "$found" "$PLUGINS/"
done
cp "$GST/libexec/gstreamer-1.0/gst-plugin-scanner" "$APP/Contents/MacOS/"
chmod u+w "$PLUGINS"/* "$APP/Contents/MacOS/gst-plugin-scanner"

executables=()
for f in "$PLUGINS"/* "$APP/Contents/MacOS/gst-plugin-scanner"; do executables+=("-executable=$f"); done
"$(brew --prefix qt)/bin/macdeployqt" "$APP" -qmldir="$SRC/src/app/screens" "${executables[@]}" -always-overwrite

# Nothing of the bundle may still point into Homebrew.
if otool -L "$APP/Contents/MacOS/Korvalen" "$PLUGINS"/* | grep -E "$(brew --prefix)|/usr/local/(opt|Cellar)"; then
  echo "the bundle still links libraries outside itself" >&2
  exit 1
fi
ditto -c -k --keepParent "$APP" "$(dirname "$APP")/../../Korvalen.zip"
