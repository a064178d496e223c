#!/bin/sh
# Installs the build into a fresh prefix and checks what lands there.
# usage: install_test.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
test -x "$prefix/bin/sparsik"
test -f "$prefix/share/man/man1/sparsik.1"
"$prefix/bin/sparsik" --version | grep -qx 'sparsik 1.11'
if command -v groff > /dev/null 2>&1; then
  warnings=$(groff -man -ww -z "$prefix/share/man/man1/sparsik.1" 2>&1)
  if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings"
    exit 1
  fi
fi
echo "installed bin/sparsik and share/man/man1/sparsik.1"
