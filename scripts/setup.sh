#!/usr/bin/env bash
# Installs, from Debian's packages (Debian 12 bookworm or 13 trixie), whatever tessella
# needs and is not there yet, plus any package named on the command line; a second
# run installs nothing.
#   scripts/setup.sh run     [packages...]   building and running the programs
#   scripts/setup.sh package [packages...]   building them and making their Debian packages
#   scripts/setup.sh test    [packages...]   all that, and every test, benchmark, sanitizer
#                                            and packaging check (also when no profile is named)
set -euo pipefail

profile=test
case ${1:-} in
run | package | test) profile=$1 && shift ;;
esac

if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
    echo "setup: this system has no apt-get and dpkg: the set-up knows Debian's packages only." >&2
    echo "setup: install the equivalents of these by hand, then run scripts/build.sh build:" >&2
    echo "setup: cmake make g++ GLFW 3 GLEW FreeImage libtiff libjpeg libpng libwebp libheif libde265 libjxl pkg-config Xlib OpenGL EGL Mesa libseccomp Pango Cairo DejaVu-fonts" >&2
    exit 1
fi

# The window's words are laid out by Pango, rendered by Cairo, in DejaVu Sans.
run_packages=(cmake make g++ libglfw3-dev libglew-dev libfreeimage-dev liblcms2-dev libtiff-dev libx11-dev libgl-dev libglx-mesa0
              libgl1-mesa-dri libegl-dev libegl1 libegl-mesa0 libxrandr-dev libseccomp-dev libjpeg-dev libpng-dev libwebp-dev
              pkg-config libheif-dev libde265-dev libjxl-dev libpango1.0-dev libcairo2-dev fonts-dejavu-core)
# Debian 12's libheif has its codecs built in; from Debian 13 on they are plugins of their
# own, and libheif brings dav1d's: the helper asks for libaom's AV1 decoder instead.
. /etc/os-release
if [ "${VERSION_ID:-}" != 12 ]; then
    run_packages+=(libheif-plugin-aomdec)
fi
# What CPack's Debian packages need: dpkg-shlibdeps for their dependencies, file to find
# the executables whose debug symbols it splits off.
package_packages=(dpkg-dev file)
# The windowed tests' X server and the Wayland session's compositor with what drives it,
# the sanitizers and fuzzer, the leak check, and the package checks.
test_packages=(xvfb weston xdotool python3-gi gir1.2-gtk-3.0 libgtest-dev libbenchmark-dev clang libclang-rt-dev
               llvm valgrind zlib1g-dev desktop-file-utils appstream lintian)

packages=("${run_packages[@]}")
[ "$profile" != run ] && packages+=("${package_packages[@]}")
[ "$profile" = test ] && packages+=("${test_packages[@]}")
packages+=("$@")

# One question to dpkg for all of them; a package it does not know is missing too.
declare -A installed=()
while read -r package status; do
    [ "$status" = "install ok installed" ] && installed[$package]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for package in "${packages[@]}"; do
    [ -n "${installed[$package]:-}" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
