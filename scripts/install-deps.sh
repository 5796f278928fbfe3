#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and
# benchmarking need, and the npm peers of the tests into their own folder.
# Does nothing when all of them are present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates openssl python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libmicrohttpd-dev libcurl4-openssl-dev libssl-dev libjpeg62-turbo-dev libsqlite3-dev
  clang-14 libclang-rt-14-dev
  libexpat1-dev libxmlrpc-c++8-dev libxmlrpc-core-c3-dev wrk imagemagick
  jq librpc-xml-perl ruby ruby-xmlrpc ruby-webrick
  chromium chromium-driver python3-selenium
  golang-go golang-github-kolo-xmlrpc-dev
  libaxmlrpc-java default-jdk-headless
  # The Debian packages (scripts/package-debian.sh): dpkg-shlibdeps, lintian,
  # and libjpeg-dev, which the -dev package depends on.
  dpkg-dev lintian libjpeg-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node and npm (Debian's, unless a node with npm is there already) for the
# npm peers of the tests.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi

# The npm peers, into a folder of their own (tests read VLX_NPM_DIR too).
npm_dir=${VLX_NPM_DIR:-$HOME/.cache/vlxmlrpc/npm}
npm_packages=("@foxglove/xmlrpc@1.3.0")
if [ ! -f "$npm_dir/node_modules/@foxglove/xmlrpc/package.json" ]; then
  mkdir -p "$npm_dir"
  npm install --prefix "$npm_dir" --no-audit --no-fund --loglevel=error "${npm_packages[@]}"
fi
