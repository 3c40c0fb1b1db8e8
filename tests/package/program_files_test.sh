#!/usr/bin/env bash
# What gets installed and packed: installs everything into a fresh prefix and
# compares the file list with what the sources call for, has the desktop entry
# and the systemd unit checked by desktop-file-validate and systemd-analyze,
# then builds the Debian package and checks its files and fields.
#
# Usage: program_files_test.sh BUILD_DIR WORK_DIR LIBDIR "LAYER..."
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$1 work=$2 libdir=$3 layers=$4
# shellcheck source=checks.sh
source "$here/checks.sh"

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

program_files=(
  bin/kiv-server
  lib/systemd/system/kiv-server.service
  lib/systemd/system/kiv-server.socket
  share/applications/kiv-server.desktop
  share/icons/hicolor/scalable/apps/kiv-server.svg
  share/man/man1/kiv-server.1.gz
)
expected=("${program_files[@]}")
# The package's own files, and the find modules of dependencies without a
# CMake package (brotli, nghttp2).
for file in KivConfig.cmake KivConfigVersion.cmake KivTargets.cmake KivTargets-CONFIG.cmake \
  FindBrotliEnc.cmake FindNGHTTP2.cmake; do
  expected+=("$libdir/cmake/Kiv/$file")
done
for layer in $layers; do
  expected+=("$libdir/pkgconfig/kiv_$layer.pc")
  if compgen -G "$source_dir/src/$layer/*.cpp" >/dev/null; then
    expected+=("$libdir/libkiv_$layer.a")
  fi
  for header in "$source_dir/src/$layer"/*.h "$source_dir/src/$layer"/*.h.in; do
    [ -e "$header" ] || continue
    header=$(basename "$header" .in)
    expected+=("include/kiv/$layer/$header")
  done
done
expect "installed files" "$(printf '%s\n' "${expected[@]}" | sort)" \
  "$(cd "$prefix" && find . -type f -o -type l | sed 's#^\./##' |
    sed 's#KivTargets-[a-z]*\.cmake$#KivTargets-CONFIG.cmake#' | sort)"

version=$("$prefix/bin/kiv-server" --version)
expect "kiv-server --version" "kiv-server $(sed -n 's/^Version: //p' "$prefix/$libdir/pkgconfig/kiv_rtl.pc")" \
  "$version"
version=${version#kiv-server }

desktop=$prefix/share/applications/kiv-server.desktop
expect_no_output "desktop-file-validate accepts the desktop entry" desktop-file-validate "$desktop"
exec_name=$(sed -n 's/^Exec=//p' "$desktop")
icon_name=$(sed -n 's/^Icon=//p' "$desktop")
for file in "bin/$exec_name" "share/icons/hicolor/scalable/apps/$icon_name.svg"; do
  expect "the desktop entry's $file is installed" yes "$([ -e "$prefix/$file" ] && echo yes || echo no)"
done
unit=$prefix/lib/systemd/system/kiv-server.service
expect "the unit starts the installed program headless on KIV_PORT, logging to the journal" \
  "ExecStart=$prefix/bin/kiv-server --headless --port \${KIV_PORT} --access-log - \$KIV_OPTIONS" \
  "$(grep '^ExecStart=' "$unit")"
expect "the unit reloads with SIGHUP" "ExecReload=/bin/kill -HUP \$MAINPID" \
  "$(grep '^ExecReload=' "$unit")"
# Also checks that the program exists and that its man page (Documentation=) is there.
expect_no_output "systemd-analyze verify accepts the unit" \
  env MANPATH="$prefix/share/man" systemd-analyze verify "$unit"
expect_no_output "systemd-analyze verify accepts the socket unit beside it" \
  env MANPATH="$prefix/share/man" systemd-analyze verify "$prefix/lib/systemd/system/kiv-server.socket"
expect "the socket unit listens on port 80" "ListenStream=80" \
  "$(grep '^ListenStream=' "$prefix/lib/systemd/system/kiv-server.socket")"

if ! cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAILED: cpack cannot build the Debian package"
  exit 1
fi
deb=$(echo "$work"/deb/kiv-server_*.deb)
expect "package file name" "kiv-server_$version-1_$(dpkg --print-architecture).deb" "$(basename "$deb")"
expect "package name and version" "kiv-server $version-1" \
  "$(dpkg-deb -f "$deb" Package Version | sed 's/^[A-Za-z]*: //' | paste -sd ' ')"
expect "package depends on Qt Widgets" "libqt6widgets6" \
  "$(dpkg-deb -f "$deb" Depends | grep -o 'libqt6widgets6' || true)"
expect "package files: the program's, under /usr" "$(printf './usr/%s\n' "${program_files[@]}" | sort)" \
  "$(dpkg-deb -c "$deb" | grep -v '^d' | awk '{ print $6 }' | sort)"
expect "the packed unit starts /usr/bin/kiv-server" \
  "ExecStart=/usr/bin/kiv-server --headless --port \${KIV_PORT} --access-log - \$KIV_OPTIONS" \
  "$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/kiv-server.service |
    grep '^ExecStart=')"

finish && rm -rf "$work"
