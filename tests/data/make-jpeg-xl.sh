#!/usr/bin/env bash
# Writes the JPEG XL fixtures beside this script, each with what a decode must give
# (8-bit samples, red first, rows top to bottom: .rgb, .rgba or .gray). Needs cjxl and
# djxl (libjxl-tools) and ImageMagick; the tests only read what it wrote.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
adobe=/usr/share/color/icc/compatibleWithAdobeRGB1998.icc
srgb=/usr/share/color/icc/sRGB.icc

cjxl() { command cjxl "$@" >/dev/null 2>&1; }
# PNGs without ImageMagick's gAMA and cHRM chunks (gamma 2.2, not sRGB's curve): read
# as sRGB.
plain=(-define png:exclude-chunk=all)

convert -size 224x160 -seed 7 plasma:red-blue -depth 8 "${plain[@]}" "$work/source.png"
convert -size 64x48 -seed 3 plasma:green-yellow -depth 8 "${plain[@]}" "$work/small.png"

# Lossless, a bare codestream: the source's pixels exactly.
cjxl "$work/source.png" jxl-lossless.jxl -d 0 --container=0
convert "$work/source.png" rgb:jxl-lossless.rgb
# Lossy (XYB): as libjxl's own djxl decodes it.
cjxl "$work/source.png" jxl-lossy.jxl -d 1 --container=0
djxl jxl-lossy.jxl "$work/lossy.png" >/dev/null 2>&1
convert "$work/lossy.png" -depth 8 rgb:jxl-lossy.rgb
# The same lossless picture in the container format.
cjxl "$work/small.png" jxl-container.jxl -d 0 --container=1
convert "$work/small.png" rgb:jxl-container.rgb

convert "$work/small.png" -alpha set -channel A -fx '0.2+0.8*i/w' +channel "${plain[@]}" "$work/alpha.png"
cjxl "$work/alpha.png" jxl-alpha.jxl -d 0
convert "$work/alpha.png" rgba:jxl-alpha.rgba

convert "$work/small.png" -colorspace gray -depth 8 "${plain[@]}" "$work/grey.png"
cjxl "$work/grey.png" jxl-grey.jxl -d 0
convert "$work/grey.png" gray:jxl-grey.gray

# Orientation 6 (turned a quarter clockwise to be shown) from an eXIf chunk, which
# cjxl moves into the codestream's header.
python3 - "$work/small.png" "$work/oriented.png" <<'PYTHON'
import struct, sys, zlib
tiff = b"II*\0" + struct.pack("<IHHHIII", 8, 1, 0x0112, 3, 1, 6, 0)
chunk = b"eXIf" + tiff
png = open(sys.argv[1], "rb").read()
framed = struct.pack(">I", len(tiff)) + chunk + struct.pack(">I", zlib.crc32(chunk))
open(sys.argv[2], "wb").write(png[:33] + framed + png[33:])
PYTHON
cjxl "$work/oriented.png" jxl-oriented.jxl -d 0
convert "$work/small.png" -rotate 90 rgb:jxl-oriented.rgb

# Adobe RGB (1998): lossless keeps the pixels in it, with its profile, which the decoder
# converts to sRGB as ImageMagick does; lossy comes out of libjxl in sRGB.
convert "$work/small.png" -profile "$adobe" "$work/adobe.png"
cjxl "$work/adobe.png" jxl-adobe-lossless.jxl -d 0
convert "$work/adobe.png" -profile "$srgb" -depth 8 rgb:jxl-adobe-lossless.rgb
cjxl "$work/adobe.png" jxl-adobe-lossy.jxl -d 1
convert "$work/adobe.png" -profile "$srgb" -depth 8 rgb:jxl-adobe-lossy.rgb

# 40 frames a tenth of a second each (with alpha, as from any GIF): a smooth first one,
# then noisy ones that make up nearly all of the file.
frames=(-size 64x48 gradient:white-navy)
for seed in $(seq 1 39); do
  frames+=(-size 64x48 -seed "$seed" plasma:)
done
convert -delay 10 "${frames[@]}" -depth 8 "$work/frames.gif"
cjxl "$work/frames.gif" jxl-frames.jxl -d 0
convert "$work/frames.gif[0]" rgba:jxl-frames.rgba

# Large, for the decode under the helper's confinement.
convert -size 3000x2000 gradient:navy-orange -depth 8 "${plain[@]}" "$work/large.png"
cjxl "$work/large.png" jxl-large-lossless.jxl -d 0 -e 3
cjxl "$work/large.png" jxl-large-lossy.jxl -d 1 -e 3
