#!/usr/bin/env bash
# Installs, from Debian's packages, whatever tessella needs to build, run and test
# and is not there yet, plus any package named on the command line; a second run
# installs nothing.
set -euo pipefail

packages=(cmake make g++ libglfw3-dev libglew-dev libfreeimage-dev libtiff-dev libjpeg-dev libpng-dev libwebp-dev libx11-dev libgl1-mesa-dev
          libgl1-mesa-dri libegl-dev libegl1 xvfb libgtest-dev libbenchmark-dev clang libclang-rt-dev llvm valgrind
          libseccomp-dev zlib1g-dev libcairo2-dev fonts-dejavu-core dpkg-dev file desktop-file-utils appstream lintian "$@")

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
