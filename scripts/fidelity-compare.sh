#!/usr/bin/env bash
# How far our reading of each format variant lies from ImageMagick's; not a test, it
# needs ImageMagick: scripts/fidelity-compare.sh <build dir>
# Writes a 224x160 picture of varied colours in each variant with ImageMagick, reads it
# through the kit ("kit") and through FreeImage with the format mends ("mended"), and
# prints for each the largest channel difference of a pixel / of a 32x32 block mean
# against `convert FILE -auto-orient -colorspace sRGB -depth 8 rgb:-`. -auto-orient applies
# a TGA's origin bits and a TIFF's Orientation tag, which ImageMagick otherwise only
# records (and its TGA writer marks its top-first rows as bottom-left); -colorspace sRGB puts linear light (OpenEXR, HDR) through
# the sRGB curve, which ImageMagick's rgb: writer does only roughly for dark values.
# Debian 12's ImageMagick neither writes nor reads JPEG XL: those rows are written by cjxl
# (their options are cjxl's), from the picture without ImageMagick's gamma 2.2 tag so that
# it is taken as sRGB, and compared against djxl's decode instead.
# Pictures with a colour profile (tests/data/colour) are compared against ImageMagick's
# conversion to sRGB, `convert FILE -profile sRGB.icc -depth 8 rgb:-`.
set -euo pipefail
probe=$1/tests/fidelity_probe
profiled=$(cd "$(dirname "$0")/.." && pwd)/tests/data/colour
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name, file, then convert's options for the reference
# compare NAME FILE REFERENCE-SOURCE [convert options]: our reading of FILE against
# ImageMagick's reading of REFERENCE-SOURCE (FILE itself, or another decoder's output).
compare() {
  local name=$1 file=$2 source=$3 kit mended
  shift 3
  convert "$source" "$@" -depth 8 rgb:- >"$work/reference.rgb" 2>/dev/null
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
  "TIFF 12-bit grey|twelve-grey.tif|-colorspace gray -depth 12"
  "TIFF 12-bit, tiles cut by the edges|twelve-tiled.tif|-depth 12 -define tiff:tile-geometry=64x48"
  "TIFF 12-bit, LZW strips of 7 rows|twelve-strips.tif|-depth 12 -compress lzw -define tiff:rows-per-strip=7"
  "TIFF 12-bit with alpha|twelve-alpha.tif|-alpha set -channel A -fx 0.3+0.7*i/w +channel -depth 12"
  "TIFF 2-bit grey|two.tif|-colorspace gray -depth 2"
  # No 2-bit min-is-white row: ImageMagick 6 writes the samples of min-is-black under the
  # min-is-white tag and reads them back alike, where libtiff (tiff2rgba) inverts them.
  "TIFF orientation TopRight|top-right.tif|-orient TopRight"
  "TIFF orientation BottomRight|bottom-right.tif|-orient BottomRight"
  "TIFF orientation BottomLeft|bottom-left.tif|-orient BottomLeft"
  "TIFF orientation LeftTop|left-top.tif|-orient LeftTop"
  "TIFF orientation RightTop|right-top.tif|-orient RightTop"
  "TIFF orientation RightBottom|right-bottom.tif|-orient RightBottom"
  "TIFF orientation LeftBottom|left-bottom.tif|-orient LeftBottom"
  "TIFF 12-bit, orientation RightTop|twelve-right-top.tif|-depth 12 -orient RightTop"
  "PAM|picture.pam|"
  "HEIC (libheif, HEVC)|picture.heic|-quality 80"
  "AVIF (libheif, AV1)|picture.avif|-quality 80"
  "PAM 8-bit|eight.pam|-depth 8"
  "PAM grey|grey.pam|-colorspace gray -depth 8"
  "PAM grey with alpha|grey-alpha.pam|-colorspace gray -alpha set -channel A -fx 0.3+0.7*i/w +channel"
  "PAM RGBA|alpha.pam|-alpha set -channel A -fx 0.3+0.7*i/w +channel -depth 8"
  "JPEG XL lossless (against djxl)|lossless.jxl|-d 0"
  "JPEG XL lossy (against djxl)|lossy.jxl|-d 1"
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
  if [[ $file == *.jxl ]]; then
    convert "$work/source.png" -define png:exclude-chunk=all "$work/untagged.png"
    cjxl "$work/untagged.png" "$work/$file" "${args[@]}" >/dev/null 2>&1
    djxl "$work/$file" "$work/djxl.png" >/dev/null 2>&1
    compare "$name" "$work/$file" "$work/djxl.png"
  else
    convert "$work/source.png" "${args[@]}" "$prefix$work/$file" 2>/dev/null
    compare "$name" "$work/$file" "$work/$file" -auto-orient -colorspace sRGB
  fi
done

# name | fixture
profiled_variants=(
  "JPEG in Adobe RGB (1998)|adobe-rgb.jpg"
  "PNG 16-bit in ProPhoto RGB|prophoto-16bit.png"
  "PNG, profile swapping red and green|swapped-red-green.png"
)
for variant in "${profiled_variants[@]}"; do
  IFS='|' read -r name file <<<"$variant"
  compare "$name" "$profiled/$file" "$profiled/$file" -profile /usr/share/color/icc/colord/sRGB.icc
done
