#!/usr/bin/env bash
# Writes the GIF and JPEG 2000 fixtures of the header tests into headers/, small
# pictures with odd sides. Needs ImageMagick (with OpenJPEG); the tests only read what
# it wrote, and compare our header reading against FreeImage's whole decode of them.
set -euo pipefail
cd "$(dirname "$0")/headers"

picture=(-size 37x21 -seed 5 plasma:red-blue)
grey=(-size 37x21 gradient:black-white -colorspace gray)
alpha=(-alpha set -channel A -fx 'i/w' +channel)

convert "${picture[@]}" gif-plain.gif
convert "${picture[@]}" -alpha set -channel A -fx 'i>10' +channel gif-transparent.gif
# All 256 greys, which ImageMagick writes as a palette of the grey ramp in order.
convert -size 5x256 gradient:black-white -colorspace gray -depth 8 gif-grey-ramp.gif
convert "${picture[@]}" -interlace GIF gif-interlaced.gif
# The first frame smaller than the screen and away from its corner.
convert -size 40x30 xc:red -page 60x50+5+7 gif-offset.gif
convert -delay 10 \( -size 30x20 xc:red -repage 60x50+3+4 \) \( -size 60x50 xc:blue -repage +0+0 \) gif-animated.gif

for format in j2k jp2; do
    convert "${grey[@]}" -depth 8 "$format-grey.$format"
    convert "${grey[@]}" -depth 16 "$format-grey16.$format"
    convert "${grey[@]}" "${alpha[@]}" -depth 8 "$format-grey-alpha.$format"
    convert -size 19x13 -seed 5 plasma:red-blue -depth 8 "$format-rgb.$format"
    convert -size 19x13 -seed 5 plasma:red-blue "${alpha[@]}" -depth 8 "$format-rgba.$format"
    convert -size 1x3 xc:green -depth 16 "$format-rgb16-1x3.$format"
    # Every component subsampled by two: our reader leaves it to FreeImage.
    convert -size 19x13 -seed 5 plasma:red-blue -sampling-factor 2x2 -depth 8 "$format-subsampled.$format"
done
