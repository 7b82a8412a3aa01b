#!/usr/bin/env bash
# Fails when one of the programs named on the command line was linked against a GUI library: GTK,
# GDK, WebKit and its JavaScript engine, GLib with GIO and GObject, libsoup, or X11. What the
# program's dynamic section asks the loader for is what its link put there, whatever the headers
# or CMake targets say. Usage: links_no_gui.sh <program>...
set -euo pipefail
(($#)) || { echo "links_no_gui: no programs given" >&2; exit 1; }
gui='^lib(gtk|gdk|webkit|javascriptcore|glib|gio|gobject|gmodule|soup|X11|xcb)[-.0-9_a-z]*\.so'
failed=0
for program in "$@"; do
  if ! dynamic=$(readelf -d "$program" 2>&1); then
    echo "links_no_gui: $program: $dynamic" >&2
    failed=1
    continue
  fi
  # A program linked fully static asks the loader for nothing at all.
  grep -q 'There is no dynamic section' <<<"$dynamic" && continue
  needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")
  if [[ -z $needed ]]; then
    echo "links_no_gui: $program: no dynamic section read" >&2
    failed=1
    continue
  fi
  if found=$(grep -E "$gui" <<<"$needed"); then
    echo "links_no_gui: $program links $(tr '\n' ' ' <<<"$found")" >&2
    failed=1
  fi
done
((failed == 0)) && echo "links_no_gui: $# programs link no GUI library"
exit "$failed"
