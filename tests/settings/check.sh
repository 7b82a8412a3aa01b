#!/usr/bin/env bash
# Configures the derived-setting project again and again, as a developer changes an existing build
# folder's settings, and checks what the derived setting holds after each configure.
set -euo pipefail
source_dir=$(dirname "$0")/project
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
status=0
step() {
  local expected=$1
  shift
  cmake -S "$source_dir" -B "$build" "$@" >/dev/null
  local got
  got=$(cat "$build/endpoint.txt")
  if [[ $got != "$expected" ]]; then
    echo "after cmake $*: endpoint $got, expected $expected" >&2
    status=1
  fi
}
step "[https://first.invalid/api]"
step "[https://second.invalid/api]" -DORIGIN=https://second.invalid
step "[https://mine.invalid/x]" -DENDPOINT=https://mine.invalid/x
step "[https://mine.invalid/x]" -DORIGIN=https://third.invalid
step "[]" -DENDPOINT=
step "[]" -DORIGIN=https://fourth.invalid
rm -rf "$build"/*
step "[]" -DORIGIN=https://fifth.invalid -DENDPOINT=
exit $status
