#!/usr/bin/env bash
# Peak resident memory of `penvora mcp` fed one long request line and then a short one, beside the
# floor: the same program fed the short line alone. Every long line is a `ping` whose params are
# an array of many small elements (the shape that costs most once read into a value), with its id
# at the end, as the MCP SDK writes a request; lines within the request limit are read, longer ones
# are answered for their id without being read. Each run checks that both lines were answered.
#
#   bench/mcp_line_memory.sh [path/to/penvora [MiB ...]]
#
# The sizes default to 8 (just within the limit), 64 and 256 MiB. Needs GNU time (/usr/bin/time).
set -euo pipefail
penvora=${1:-build/penvora}
shift || true
sizes=("$@")
((${#sizes[@]})) || sizes=(8 64 256)
[[ -x $penvora ]] || { echo "no program at $penvora" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "GNU time is not installed at /usr/bin/time" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
short='{"jsonrpc":"2.0","method":"ping","id":"short"}'

# Runs the program on the file $1 in a throw-away HOME; prints "<peak KiB> <seconds> <replies>".
measure() {
  local replies
  replies=$(HOME=$work/home /usr/bin/time -o "$work/time" -f '%M %e' "$penvora" mcp <"$1" \
    2>/dev/null | wc -l)
  echo "$(cat "$work/time") $replies"
}

printf '%s\n' "$short" >"$work/floor"
read -r floor_kib floor_s floor_replies < <(measure "$work/floor")
printf 'floor (short line only): %d KiB peak, %s s, %d reply\n' "$floor_kib" "$floor_s" \
  "$floor_replies"
printf '%-8s %-10s %12s %8s %8s %8s\n' MiB elements "peak KiB" ratio seconds replies
for mib in "${sizes[@]}"; do
  for unit in '1,' '{},'; do
    head='{"jsonrpc":"2.0","method":"ping","params":['
    tail='0],"id":"long"}'
    # Just within the limit for 8 MiB (8388608 bytes, the request limit), the size given otherwise.
    room=$((mib * 1048576 - ${#head} - ${#tail}))
    room=$((room - room % ${#unit}))
    {
      printf '%s' "$head"
      head -c "$room" < <(yes "$unit" | tr -d '\n')
      printf '%s\n%s\n' "$tail" "$short"
    } >"$work/line"
    read -r kib seconds replies < <(measure "$work/line")
    ratio=$(awk -v a="$kib" -v b="$floor_kib" 'BEGIN { printf "%.1f", a / b }')
    printf '%-8s %-10s %12d %8s %8s %8d\n' "$mib" "[${unit}...]" "$kib" "$ratio" "$seconds" \
      "$replies"
    ((replies == 2)) || echo "  not every line was answered" >&2
  done
done
