#!/usr/bin/env bash
# Runs one program on its own virtual display and session bus, with a throw-away HOME, XDG
# directories and TMPDIR, so parallel tests never share storage, windows or bus names.
# With --wm, openbox manages the display first (window-manager states need one). With --bare-bus,
# the bus starts no service of the machine's (tests that stand in for a desktop service).
set -euo pipefail
wm=0
bus=(dbus-run-session --)
while [[ "${1:-}" == --wm || "${1:-}" == --bare-bus ]]; do
  if [[ $1 == --wm ]]; then
    wm=1
  else
    bus=(dbus-run-session "--config-file=$(dirname "$(readlink -f "$0")")/support/bare-session-bus.conf" --)
  fi
  shift
done
# GoogleTest's discovery lists a program's tests through this runner; listing needs no display.
for arg in "$@"; do
  [[ $arg == --gtest_list_tests ]] && exec "$@"
done
scratch=$(mktemp -d)
server=
# Best effort: a process the test left behind (a web process ending with the display) may still
# write into the folder while it goes, and the test's own status is what the runner reports.
trap '[[ -z $server ]] || kill "$server" 2>/dev/null; rm -rf "$scratch" 2>/dev/null || true' EXIT
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache" \
  XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/run" TMPDIR="$scratch/tmp"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$TMPDIR"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# The display is the test's own. Xvfb chooses a free display number itself (-displayfd) and
# claims it atomically; xvfb-run -a guesses one from the lock files, and two runners started in
# the same instant can guess the same number, so that one test's program meets the other's server
# and is refused its cookie. The server loads every cookie of its file whatever display the entry
# names, so the cookie is in place before the number is known.
export XAUTHORITY="$scratch/Xauthority"
cookie=$(mcookie)
: >"$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add :0 . "$cookie"
: >"$scratch/display"
Xvfb -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -screen 0 1600x1000x24 \
  3>"$scratch/display" >/dev/null 2>"$scratch/xvfb.log" &
server=$!
# The number ends with a line feed once the server takes connections.
until read -r number <"$scratch/display"; do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "run_gui: Xvfb did not start: $(cat "$scratch/xvfb.log")" >&2
    exit 1
  fi
  sleep 0.05
done
export DISPLAY=":$number"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"
status=0
if [[ $wm == 1 ]]; then
  "${bus[@]}" bash -c 'openbox --sm-disable >/dev/null 2>&1 & wm_pid=$!; "$@"; status=$?; kill $wm_pid 2>/dev/null; exit $status' \
    run_gui "$@" || status=$?
else
  "${bus[@]}" "$@" || status=$?
fi
exit "$status"
