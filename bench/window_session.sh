# Shared by the benchmarks that watch the real Korvalen window (window_flood.sh, window_cycles.sh):
# sourced once the script runs in its loopback-only namespace, with SRC and BUILD set. Gives the
# GUI session helpers (tests/support/gui_session.sh), `work` (a temporary folder, also HOME),
# `pids` (ended last first on exit), `fail`, an X server of the script's own with openbox, and the
# test server and agent (`server`, `code`, `password`).
source "$SRC/tests/support/gui_session.sh"
work=$(mktemp -d)
pids=()
trap stop_started EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/korvalen.log" ] && tail -20 "$work/korvalen.log" >&2; exit 1; }

export HOME=$work/home
unset XDG_DATA_HOME
mkdir -p "$HOME"
start_display 1600x1000
start_test_server
