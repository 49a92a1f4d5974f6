#!/bin/sh
# Writes a GResource description listing every file of the built front end.
set -eu
dist=$1
out=$2
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<gresources>'
  echo '  <gresource prefix="/app/drovik/frontend">'
  (cd "$dist" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) | while read -r f; do
    echo "    <file>$f</file>"
  done
  echo '  </gresource>'
  echo '</gresources>'
} > "$out.tmp"
mv "$out.tmp" "$out"
