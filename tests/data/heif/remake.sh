#!/bin/bash
# Remakes the HEIF fixtures in this folder and their references: each picture's RGB
# as ImageMagick reads it (`convert FILE -depth 8 rgb:-`), which the decoder's output
# is held to. Needs ImageMagick with libheif, heif-enc and libheif-dev.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 224x160 -seed 7 plasma:red-blue "$work/plasma.png"
convert "$work/plasma.png" -quality 80 plasma.heic
convert "$work/plasma.png" -quality 80 plasma.avif
# ImageMagick drops alpha on writing HEIF, and libheif 1.15's AV1 encoder fails on the
# alpha plane: the picture with alpha is a HEIC from heif-enc.
convert "$work/plasma.png" \( -size 224x160 radial-gradient:white-black \) -alpha off \
    -compose copyopacity -composite "$work/alpha.png"
heif-enc -q 80 "$work/alpha.png" -o alpha.heic >/dev/null
# Orientation 6: turned a quarter clockwise when shown, so 160x224.
g++ -std=c++20 -O1 orient_heif.cpp $(pkg-config --cflags --libs libheif) -o "$work/orient_heif"
convert "$work/plasma.png" -depth 8 rgb:- | "$work/orient_heif" 224 160 6 turned.heic
# libheif 1.15 writes the turned size into ispe and lists irot before ispe, which only
# its own reader undoes; later readers take ispe as the coded size, as the format has
# it. Made as cameras make them: the coded size, ispe listed before irot.
python3 - turned.heic <<'PATCH'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
ispe = data.find(b'ispe')
width, height = struct.unpack('>II', data[ispe + 8:ispe + 16])
data[ispe + 8:ispe + 16] = struct.pack('>II', height, width)
ipma = data.find(b'ipma')
associations = data.find(bytes([0x81, 0x02, 0x03]), ipma)  # hvcC, irot, ispe
assert associations > 0, 'ipma is not as libheif 1.15 writes it'
data[associations:associations + 3] = bytes([0x81, 0x03, 0x02])
open(path, 'wb').write(data)
PATCH
# Large and smooth: a few kilobytes each, for the decoders' threads under the helper's filter.
convert -size 3000x2000 gradient:red-blue -quality 20 large.heic
convert -size 3000x2000 gradient:red-blue -quality 20 large.avif

for picture in plasma.heic plasma.avif turned.heic; do
    convert "$picture" -depth 8 rgb:"${picture%.*}-${picture##*.}.rgb"
done
# ImageMagick 6 reads no HEIF alpha: heif-convert's reading is the reference there.
heif-convert alpha.heic "$work/alpha-read.png" >/dev/null
convert "$work/alpha-read.png" -depth 8 rgba:alpha-heic.rgba
# A photo in Adobe RGB (1998), its profile in the colr box: heif-enc takes it from the PNG.
# ImageMagick 6 reads no HEIF profile: the reference is heif-convert's reading, profile
# and all, converted to sRGB by ImageMagick.
convert "$work/plasma.png" -profile /usr/share/color/icc/colord/sRGB.icc \
    -profile /usr/share/color/icc/colord/AdobeRGB1998.icc "$work/adobe-rgb.png"
heif-enc -q 90 "$work/adobe-rgb.png" -o adobe-rgb.heic >/dev/null
heif-convert adobe-rgb.heic "$work/adobe-rgb-read.png" >/dev/null
convert "$work/adobe-rgb-read.png" -profile /usr/share/color/icc/colord/sRGB.icc -depth 8 rgb:adobe-rgb-heic.rgb
