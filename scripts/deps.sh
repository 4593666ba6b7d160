#!/usr/bin/env bash
# Installs what building, running and testing Tarnwick desktop needs on Debian 12.
# Idempotent and quiet when everything is already there. Needs root (or sudo).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libcurl4-openssl-dev ca-certificates curl
  nlohmann-json3-dev libarchive-dev libsodium-dev libcpp-httplib-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  minisign lsof procps coreutils tar gzip openssl jq desktop-file-utils libxml2-utils
  xvfb xauth xdotool imagemagick fonts-dejavu-core
  appstream pkexec bubblewrap
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
