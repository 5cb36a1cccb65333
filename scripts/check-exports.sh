#!/usr/bin/env bash
# Fails when a shared library exports anything but its public interface: every dynamic symbol it
# defines must match the pattern (by default the library's: the public types and functions of
# Norvane::Data::DataStreaming), and it must have a versioned SONAME.
set -euo pipefail
library="$1"
public="${2:-Norvane::Data::DataStreaming::(DataStreamChannel|EventQueue|SortedWindow|OnlyDate|OnlyTime|ToString|ToUtf8|FromUtf8|SetLogHandler|operator<<)}"
exported=$(nm -D --defined-only "$library" | c++filt | cut -d' ' -f3- | grep -v '^$')
stray=$(grep -Ev "^((typeinfo( name)?|vtable) for )?${public}" <<<"$exported" || true)
echo "$(wc -l <<<"$exported") symbols exported by $(basename "$library")"
if [ -n "$stray" ]; then
  echo "not part of the public interface:"
  echo "$stray"
  exit 1
fi
readelf -d "$library" | grep -q 'SONAME.*\.so\.[0-9]' || { echo "no versioned SONAME"; exit 1; }
