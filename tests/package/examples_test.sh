#!/usr/bin/env bash
# The installed library as another project meets it: installs the library into
# a fresh prefix and moves the prefix (nothing installed may remember where it
# was put), builds the README's project and examples/ against it with
# find_package and hello.cpp once more with pkg-config, then runs the programs
# and talks to them over loopback.
#
# Usage: examples_test.sh BUILD_DIR WORK_DIR LIBDIR CXX CXXFLAGS LDFLAGS [LAUNCHER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$1 work=$2 libdir=$3 cxx=$4 cxxflags=$5 ldflags=$6 launcher=${7:-}
# shellcheck source=checks.sh
source "$here/checks.sh"

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --component Development --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/prefix"
prefix=$work/prefix

# build_project NAME SOURCE_DIR: configures and builds a project against the prefix.
build_project() {
  if ! cmake -S "$2" -B "$work/$1" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$work/$1.log" 2>&1 ||
    ! cmake --build "$work/$1" >>"$work/$1.log" 2>&1; then
    cat "$work/$1.log"
    echo "FAILED: $1 does not build against the installed package"
    exit 1
  fi
}

# The project of the README's "Use the library" section, word for word; its
# hello.cpp is examples/hello.cpp.
readme_block() {
  awk -v kind="$1" '/^## Use the library/ { section = 1 }
    section && $0 == "```" kind { code = 1; next } code && /^```$/ { exit } code { print }' \
    "$source_dir/README.md"
}
mkdir -p "$work/readme"
readme_block cmake >"$work/readme/CMakeLists.txt"
readme_block cpp >"$work/readme/hello.cpp"
expect "README's hello.cpp is examples/hello.cpp" "$(cat "$source_dir/examples/hello.cpp")" \
  "$(cat "$work/readme/hello.cpp")"
build_project readme-build "$work/readme"
build_project examples-build "$source_dir/examples"

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086 # the flags are lists of words
if ! $launcher "$cxx" -std=c++20 $cxxflags "$source_dir/examples/hello.cpp" \
  $(pkg-config --cflags --libs kiv_http) $ldflags -o "$work/hello-pkg-config" 2>"$work/pc.log"; then
  cat "$work/pc.log"
  echo "FAILED: hello.cpp does not build with the flags of pkg-config kiv_http"
  exit 1
fi

# get URL_PATH [CURL OPTIONS...]: "STATUS TYPE" of the answer, its body in
# $work/body.
get() {
  local path=$1
  shift
  curl -s --max-time 5 --path-as-is -o "$work/body" -w '%{http_code} %{content_type}' "$@" \
    "http://127.0.0.1:$port$path"
}

start hello "$work/readme-build/hello" 0
expect "hello answers GET" "200 text/plain" "$(get /anything)"
expect "hello's greeting" "Hello from Kiv!" "$(cat "$work/body")"
stop hello

# The served folder, a file beside it that must stay out of reach, and a link
# inside that points to it.
site=$work/site
mkdir -p "$site/sub"
echo "<p>index</p>" >"$site/index.html"
echo "hello" >"$site/hello.txt"
echo "# notes" >"$site/notes.md"
echo "top secret" >"$work/secret.txt"
ln -s ../secret.txt "$site/link-out"

start file_server "$work/examples-build/file_server" "$site" 0 pw
# path | status and type | body ("" for a refusal's page)
cases=(
  "/|200 text/html; charset=utf-8|<p>index</p>"
  "/hello.txt|200 text/plain; charset=utf-8|hello"
  "/notes.md|200 text/markdown; charset=utf-8|# notes"
  "/sub/|200 text/html; charset=utf-8|"
  "/missing.txt|404 text/html|"
  "/sub|301 text/html|"
  "/sub/../hello.txt|400 text/html|"
  "/../secret.txt|400 text/html|"
  "/sub/../../secret.txt|400 text/html|"
  "/%2e%2e/secret.txt|400 text/html|"
  "/sub/..%2f..%2fsecret.txt|400 text/html|"
  "/link-out|403 text/html|"
  "/hello.txt%00.png|400 text/html|"
)
for row in "${cases[@]}"; do
  IFS='|' read -r path answer body <<<"$row"
  expect "file_server GET $path" "$answer" "$(get "$path")"
  if [ -n "$body" ]; then
    expect "file_server body of $path" "$body" "$(cat "$work/body")"
  else
    expect "file_server GET $path gives nothing of the file beside the folder" "" \
      "$(grep -o 'top secret' "$work/body" || true)"
  fi
done

jar=$work/cookies
expect "first visit" "Visits in this session: 1" "$(get /visits -c "$jar" >/dev/null; cat "$work/body")"
expect "second visit, same session" "Visits in this session: 2" \
  "$(get /visits -b "$jar" -c "$jar" >/dev/null; cat "$work/body")"
expect "a visitor without the cookie" "Visits in this session: 1" \
  "$(get /visits >/dev/null; cat "$work/body")"

expect "/private without credentials" "401 text/html" "$(get /private -D "$work/head")"
expect "/private challenges" 'WWW-Authenticate: Basic realm="file_server"' \
  "$(grep -o 'WWW-Authenticate: [^[:cntrl:]]*' "$work/head")"
expect "/private with a wrong password" "401 text/html" "$(get /private -u admin:wrong)"
expect "/private with the password" "200 text/plain" "$(get /private -u admin:pw)"
expect "/private's page" "Only admin reads this." "$(cat "$work/body")"
stop file_server

start echo_server "$work/examples-build/echo_server" 0
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'ping\r\nsecond line\n' >&3
lines=()
IFS= read -r -t 5 line <&3 && lines+=("$line")
IFS= read -r -t 5 line <&3 && lines+=("$line")
exec 3>&-
expect "echo_server sends the bytes back" $'ping\r|second line' "$(IFS='|'; echo "${lines[*]}")"
stop echo_server

finish && rm -rf "$work"
