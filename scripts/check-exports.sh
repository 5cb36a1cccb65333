#!/usr/bin/env bash
# Fails when the shared library exports anything but the public interface: every dynamic symbol
# it defines must belong to one of the public types or functions of the library's namespace.
set -euo pipefail
library="$1"
public='Norvane::Data::DataStreaming::(DataStreamChannel|EventQueue|SortedWindow|OnlyDate|OnlyTime|ToString|ToUtf8|FromUtf8|SetLogHandler|operator<<)'
exported=$(nm -D --defined-only "$library" | c++filt | cut -d' ' -f3- | grep -v '^$')
stray=$(grep -Ev "^((typeinfo( name)?|vtable) for )?${public}" <<<"$exported" || true)
echo "$(wc -l <<<"$exported") symbols exported by $(basename "$library")"
if [ -n "$stray" ]; then
  echo "not part of the public interface:"
  echo "$stray"
  exit 1
fi
readelf -d "$library" | grep -q 'SONAME.*\.so\.[0-9]' || { echo "no versioned SONAME"; exit 1; }
