#!/bin/sh
# Redraws public/icon.png (32 by 32, RGBA) from icon.svg. Needs ImageMagick with
# its SVG reader (Debian: imagemagick and libmagickcore-6.q16-6-extra).
set -eu
cd "$(dirname "$0")"
convert -background none -density 384 icon.svg -resize 32x32 -strip PNG32:public/icon.png
