#!/usr/bin/env bash
# The real programs: `penvora status` against a running `penvora-app` prints the page's status,
# `penvora open` is refused as not supported on standard error with exit status 1, and closing
# the window ends the program with its handshake file and socket gone.
set -euo pipefail
source "$(dirname "$0")/../support/check_lib.sh"
check_name="control check"
app=$1
cli=$2
dir="$XDG_DATA_HOME/com.tavrex.vureri"
start_program "$app"

# Until the handshake exists the client would start a program of its own, which could take the
# single-instance name from the one under test.
published() { [[ -f "$dir/cli-control.json" ]]; }
until_true published || fail "the handshake was never published"
grep -q "\"pid\": $pid\$" "$dir/cli-control.json" || fail "the handshake names another process: $(cat "$dir/cli-control.json")"

expected='{"actions":false,"canSave":false,"rendererGeneration":2,"version":3}'
page_status() { [[ "$("$cli" status 2>/dev/null)" == "$expected" ]]; }
until_true page_status || fail "status never gave the page's answer; last: $("$cli" status 2>&1 || true)"

echo "text" >"$work/report.docx"
set +e
"$cli" open --path "$work/report.docx" >"$work/open.out" 2>"$work/open.err"
status=$?
set -e
[[ $status == 1 ]] || fail "open exited with $status"
[[ ! -s "$work/open.out" ]] || fail "open printed on standard output: $(cat "$work/open.out")"
grep -q '"code":"NotSupported"' "$work/open.err" || fail "open did not answer NotSupported: $(cat "$work/open.err")"

[[ -f "$dir/cli-control.json" && -S "$dir/cli-control.sock" ]] || fail "the endpoint is not published"
[[ "$(stat -c %a "$dir/cli-control.json")" == 600 ]] || fail "the handshake file is not owner-only"

# The page's own title bar closes the window (its close button is the right-most 46 pixels).
until_true find_window || fail "no window titled Penvora"
width=$(xwininfo -id "$win" | awk '/Width:/ {print $2}')
# A click that lands before the page has drawn its title bar does nothing, so click until the
# program ends.
close_clicked() {
  exited && return 0
  xdotool mousemove --window "$win" $((width - 23)) 18 click 1 2>/dev/null || true
  sleep 0.5
  exited
}
until_true close_clicked || fail "the program did not end after its window was closed"
wait "$pid" || fail "the program ended with a failure status"
[[ ! -e "$dir/cli-control.json" ]] || fail "the handshake file is left behind"
[[ ! -e "$dir/cli-control.sock" ]] || fail "the socket is left behind"
echo "control check: passed"
