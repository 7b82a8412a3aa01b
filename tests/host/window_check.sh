#!/usr/bin/env bash
# The real penvora-app as the window manager sees it: the main window opens at 1440 x 940 without
# the system's decorations, cannot be made smaller than 900 x 620, shows the page (a screenshot of
# the window has the page's title bar), and the page's own title bar maximizes, restores,
# minimizes, moves and closes it; closing ends the program normally. Runs under openbox (see run_gui.sh --wm).
set -euo pipefail
source "$(dirname "$0")/../support/check_lib.sh"
check_name="window check"
start_program "$1"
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

# The window manager resizes asynchronously, so each resize is polled until the size changed. A
# resize to an allowed size takes effect (so the window manager does apply resizes), and one below
# the minimum leaves the window at the minimum.
size_is() { [[ "$(size)" == "$1" ]]; }
xdotool windowsize "$win" 1000 700
until_true size_is 1000x700 || fail "resizing to 1000x700 left the window at $(size)"
xdotool windowsize "$win" 500 400
until_true size_is 900x620 || fail "resizing to 500x400 left the window at $(size), expected 900x620"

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
until_true exited || fail "the close button did not end the program"
status=0
wait "$pid" || status=$?
[[ $status == 0 ]] || fail "the program ended with status $status"
echo "window check: passed"
