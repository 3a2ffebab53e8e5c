#!/usr/bin/env bash
# How far our reading of each format variant lies from ImageMagick's; not a test, it
# needs ImageMagick: scripts/fidelity-compare.sh <build dir>
# Writes a 224x160 picture of varied colours in each variant with ImageMagick, reads it
# through the kit ("kit") and through FreeImage with the format mends ("mended"), and
# prints for each the largest channel difference of a pixel / of a 32x32 block mean
# against `convert FILE -auto-orient -colorspace sRGB -depth 8 rgb:-`. -auto-orient applies
# a TGA's origin bits, which ImageMagick otherwise only records (and its writer marks its
# top-first rows as bottom-left); -colorspace sRGB puts linear light (OpenEXR, HDR) through
# the sRGB curve, which ImageMagick's rgb: writer does only roughly for dark values.
# Pictures with a colour profile (tests/data/colour) are compared against ImageMagick's
# conversion to sRGB, `convert FILE -profile sRGB.icc -depth 8 rgb:-`.
set -euo pipefail
probe=$1/tests/fidelity_probe
profiled=$(cd "$(dirname "$0")/.." && pwd)/tests/data/colour
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name, file, then convert's options for the reference
compare() {
  local name=$1 file=$2 kit mended
  shift 2
  convert "$file" "$@" -depth 8 rgb:- >"$work/reference.rgb" 2>/dev/null
  kit=$("$probe" kit "$file" "$work/reference.rgb" 2>/dev/null | tail -n 1)
  mended=$("$probe" mended "$file" "$work/reference.rgb" 2>/dev/null | tail -n 1)
  echo "| $name | ${kit/ / \/ } | ${mended/ / \/ } |"
}

convert -size 224x160 -seed 7 plasma:red-blue -depth 16 "$work/source.png"

# name | file | convert options before the file
variants=(
  "BMP, default (V5 header)|v5.bmp|"
  "BMP with alpha (V5 header, bit fields)|alpha.bmp|-alpha set -channel A -fx 0.3+0.7*i/w +channel"
  "BMP RGB565|rgb565.bmp|-define bmp:subtype=RGB565"
  "BMP RLE8|rle8.bmp|-type palette -colors 200 -compress RLE BMP3:"
  "TGA colour-mapped, bottom-left|mapped.tga|-type palette -colors 200"
  "TGA colour-mapped, top-left|mapped-top.tga|-type palette -colors 200 -orient TopLeft"
  "TGA truecolour, bottom-left|true.tga|-type truecolor"
  "TGA truecolour, top-left|true-top.tga|-type truecolor -orient TopLeft"
  "TGA RLE, bottom-left|rle.tga|-compress RLE"
  "TGA RLE, top-left|rle-top.tga|-compress RLE -orient TopLeft"
  "TIFF 32-bit float|float.tif|-define quantum:format=floating-point -depth 32"
  "PFM|picture.pfm|"
  "OpenEXR half|picture.exr|"
  "Radiance HDR|picture.hdr|"
  "PNG 16-bit|picture.png|-depth 16"
  "TIFF 16-bit|sixteen.tif|-depth 16"
  "PGM 16-bit|picture.pgm|-colorspace gray -depth 16"
  "WebP lossless|picture.webp|-define webp:lossless=true"
  "TIFF 12-bit|twelve.tif|-depth 12"
  "TIFF 2-bit grey|two.tif|-colorspace gray -depth 2"
  "PAM|picture.pam|"
)

echo "| format/variant | kit: pixel / block | mended: pixel / block |"
echo "|---|---|---|"
for variant in "${variants[@]}"; do
  IFS='|' read -r name file options <<<"$variant"
  read -ra args <<<"$options"
  prefix=""
  if [[ ${args[*]: -1} == *: ]]; then # a coder prefix such as BMP3: goes on the file name
    prefix=${args[-1]}
    unset 'args[-1]'
  fi
  convert "$work/source.png" "${args[@]}" "$prefix$work/$file" 2>/dev/null
  compare "$name" "$work/$file" -auto-orient -colorspace sRGB
done

# name | fixture
profiled_variants=(
  "JPEG in Adobe RGB (1998)|adobe-rgb.jpg"
  "PNG 16-bit in ProPhoto RGB|prophoto-16bit.png"
  "PNG, profile swapping red and green|swapped-red-green.png"
)
for variant in "${profiled_variants[@]}"; do
  IFS='|' read -r name file <<<"$variant"
  compare "$name" "$profiled/$file" -profile /usr/share/color/icc/colord/sRGB.icc
done
