# Shell helpers of the checks that drive the real programs on a display (sourced, not run). A
# check sets `check_name`, the prefix of its messages, then starts its program with
# start_program.

# Starts "$@" in the background with its output in "$work/app.log" and sets `pid` and `work`;
# when the check ends, the program is stopped and `work` removed.
start_program() {
  work=$(mktemp -d)
  "$@" >"$work/app.log" 2>&1 &
  pid=$!
  trap cleanup EXIT
}

cleanup() {
  kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}

# Ends the check as failed with the message "$*" and the program's output.
fail() {
  echo "$check_name: $*" >&2
  echo "--- program output:" >&2
  cat "$work/app.log" >&2 || true
  exit 1
}

# Polls a command until it succeeds, for at most a minute (a hung program fails the check instead
# of blocking it; no speed is measured).
until_true() {
  for _ in $(seq 240); do
    if "$@"; then return 0; fi
    sleep 0.25
  done
  return 1
}

# Sets `win` to the program's visible top-level window titled "Penvora" (GTK also keeps an
# unmapped leader window with that name); fails while there is none.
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

exited() { ! kill -0 "$pid" 2>/dev/null; }
