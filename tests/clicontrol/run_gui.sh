#!/usr/bin/env bash
# Runs a command on a virtual display of its own, with a session bus of its own and throw-away
# HOME, XDG directories and TMPDIR, so parallel tests share no storage, windows or bus names.
# With --wm, openbox manages the display first.
set -euo pipefail
wm=0
if [[ "${1:-}" == "--wm" ]]; then
  wm=1
  shift
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache" \
  XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/run" TMPDIR="$scratch/tmp"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$TMPDIR"
mkdir -m 700 "$XDG_RUNTIME_DIR"
if [[ $wm == 1 ]]; then
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
    bash -c 'openbox --sm-disable >/dev/null 2>&1 & wm=$!; "$@"; status=$?; kill $wm 2>/dev/null; exit $status' \
    run_gui "$@"
else
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$@"
fi
