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
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache" \
  XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/run" TMPDIR="$scratch/tmp"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$TMPDIR"
mkdir -m 700 "$XDG_RUNTIME_DIR"
if [[ $wm == 1 ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "${bus[@]}" \
    bash -c 'openbox --sm-disable >/dev/null 2>&1 & wm_pid=$!; "$@"; status=$?; kill $wm_pid 2>/dev/null; exit $status' \
    run_gui "$@"
fi
exec xvfb-run -a -s "-screen 0 1600x1000x24" "${bus[@]}" "$@"
