#!/usr/bin/env bash
# Writes the colour-profile fixtures in tests/data/colour with ImageMagick, each beside
# ImageMagick's colour-managed reading of it (`convert FILE -profile sRGB.icc -depth 8
# rgb:-`, as FILE.rgb) for the tests to compare with: scripts/make-colour-fixtures.sh
# Needs imagemagick, colord-data and icc-profiles-free. The pixels of each are really in
# the space its profile names: a plasma made in sRGB, converted to that profile.
set -euo pipefail
out=$(cd "$(dirname "$0")/.." && pwd)/tests/data/colour
icc=/usr/share/color/icc
srgb=$icc/colord/sRGB.icc
mkdir -p "$out"
cd "$out"

plasma=(-size 224x160 -seed 7 plasma:red-blue)
# name | options after the plasma
fixtures=(
  "adobe-rgb.jpg|-profile $srgb -profile $icc/colord/AdobeRGB1998.icc -quality 92"
  "prophoto-16bit.png|-depth 16 -profile $srgb -profile $icc/colord/ProPhotoRGB.icc -depth 16"
  "swapped-red-green.png|-profile $srgb -profile $icc/colord/SwappedRedAndGreen.icc -depth 8"
  "adobe-rgb-lossless.webp|-profile $srgb -profile $icc/colord/AdobeRGB1998.icc -define webp:lossless=true"
  "grey.jpg|-colorspace gray -profile $icc/Gray.icc -quality 92"
)
for fixture in "${fixtures[@]}"; do
  IFS='|' read -r file options <<<"$fixture"
  read -ra args <<<"$options"
  convert "${plasma[@]}" "${args[@]}" "$file"
  convert "$file" -profile "$srgb" -depth 8 rgb:- >"$file.rgb"
done

# Colours given by code points (H.273) instead of a profile: the swapped picture's
# pixels as stored, in an AVIF whose nclx box leaves them unspecified (heif-enc 1.15
# writes no other); the tests write the code points into that box. Needs libheif-examples.
stored=$(mktemp --suffix=.png)
convert swapped-red-green.png +profile '*' png24:"$stored"
heif-enc -A -q 90 -o code-points.avif "$stored"
rm "$stored"
