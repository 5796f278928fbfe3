#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and
# benchmarking need. Does nothing when all of them are present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates openssl python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libmicrohttpd-dev libcurl4-openssl-dev libssl-dev libjpeg62-turbo-dev libsqlite3-dev
  clang-14 libclang-rt-14-dev
  libexpat1-dev libxmlrpc-c++8-dev libxmlrpc-core-c3-dev wrk imagemagick
  jq librpc-xml-perl ruby ruby-xmlrpc ruby-webrick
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
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
