#!/usr/bin/env bash
# The real penvora-app as the window manager sees it: the main window opens at 1440 x 940 without
# the system's decorations, cannot be made smaller than 900 x 620, shows the page (a screenshot of
# the window has the page's title bar), and the page's own title bar maximizes, restores,
# minimizes, moves and closes it; closing ends the program normally. Runs under openbox (see run_gui.sh --wm).
set -euo pipefail
app=$1
work=$(mktemp -d)
"$app" >"$work/app.log" 2>&1 &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "window check: $*" >&2
  echo "--- program output:" >&2
  cat "$work/app.log" >&2 || true
  exit 1
}

# Polls a command until it succeeds, for at most 60 tries a quarter second apart (a hung program
# fails the check instead of blocking it; no speed is measured).
until_true() {
  for _ in $(seq 240); do
    if "$@"; then return 0; fi
    sleep 0.25
  done
  return 1
}

# The program's visible top-level window titled "Penvora" (GTK also keeps an unmapped leader
# window with that name).
win=""
find_window() {
  local id
  for id in $(xdotool search --name '^Penvora$' 2>/dev/null); do
    if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
      win=$id
      return 0
    fi
  done
  return 1
}
until_true find_window || fail "no window titled Penvora"

size() { xwininfo -id "$win" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }
pixel() { import -window "$win" "$work/shot.png" 2>/dev/null && convert "$work/shot.png" -format "%[pixel:p{$1,$2}]" info:; }
title_bar_drawn() { [[ "$(pixel 5 5)" == "srgb(31,95,196)" ]]; }
state() { xprop -id "$win" _NET_WM_STATE; }

until_true title_bar_drawn || fail "the page's title bar never appeared (pixel $(pixel 5 5))"
[[ "$(size)" == "1440x940" ]] || fail "window is $(size), expected 1440x940"
[[ "$(identify -format '%wx%h' "$work/shot.png")" == "1440x940" ]] || fail "screenshot is not 1440x940"
# The window manager sets the frame extents once it manages the window, which on a loaded machine
# can come after the page has drawn.
undecorated() { xprop -id "$win" _NET_FRAME_EXTENTS | grep -q '= 0, 0, 0, 0'; }
until_true undecorated || fail "the window manager decorates the window: $(xprop -id "$win" _NET_FRAME_EXTENTS)"
xprop -id "$win" WM_NORMAL_HINTS | grep -q 'minimum size: 900 by 620' || fail "no minimum size 900 by 620: $(xprop -id "$win" WM_NORMAL_HINTS)"

xdotool windowsize "$win" 500 400
sleep 0.5
read -r w h < <(size | tr x ' ')
(( w >= 900 && h >= 620 )) || fail "window shrank to ${w}x${h}"

# The title bar's buttons, from the right edge: close, maximize, minimize (46 pixels each).
width=$(size | cut -dx -f1)
click() { xdotool mousemove --window "$win" "$1" 18 click 1; }
maximized() { state | grep -q _NET_WM_STATE_MAXIMIZED_VERT; }
not_maximized() { ! maximized; }
click $((width - 46 - 23))
until_true maximized || fail "maximize button did not maximize: $(state)"
width=$(size | cut -dx -f1)
click $((width - 46 - 23))
until_true not_maximized || fail "maximize button did not restore: $(state)"

# Minimize hides the window; activating it brings it back.
hidden() { state | grep -q _NET_WM_STATE_HIDDEN; }
shown() { ! hidden && xwininfo -id "$win" | grep -q 'Map State: IsViewable'; }
width=$(size | cut -dx -f1)
click $((width - 2 * 46 - 23))
until_true hidden || fail "minimize button did not minimize: $(state)"
xdotool windowactivate "$win" 2>/dev/null || true
until_true shown || fail "the minimized window did not come back: $(state)"
until_true title_bar_drawn || fail "the page is not shown after restoring"

# Dragging the title moves the window.
before=$(xwininfo -id "$win" | awk '/Absolute upper-left X:/ {print $4}')
xdotool mousemove --window "$win" 300 18 mousedown 1 mousemove_relative --sync 120 0 sleep 0.3 mousemove_relative 40 0 sleep 0.3 mouseup 1
moved() { [[ "$(xwininfo -id "$win" | awk '/Absolute upper-left X:/ {print $4}')" != "$before" ]]; }
until_true moved || fail "dragging the title bar did not move the window"

width=$(size | cut -dx -f1)
click $((width - 23))
exited() { ! kill -0 "$pid" 2>/dev/null; }
until_true exited || fail "the close button did not end the program"
status=0
wait "$pid" || status=$?
[[ $status == 0 ]] || fail "the program ended with status $status"
echo "window check: passed"
