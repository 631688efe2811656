#!/usr/bin/env bash
# Draws the program's own artwork with ImageMagick: assets/brand-logo.png (256 px),
# assets/vistrel.ico (16-256 px) and the Linux package's hicolor icons (packaging/linux/icons/).
# Run by hand when the artwork changes; the results are committed.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A rounded tile with a blue-to-teal gradient, a screen outline and three cast arcs.
convert -size 400x400 gradient:'#2f6bff-#14c8b4' -rotate -45 -gravity center -extent 256x256 +repage "$work/gradient.png"
convert -size 256x256 xc:none -fill white -draw "roundrectangle 8,8 247,247 56,56" "$work/mask.png"
convert "$work/gradient.png" "$work/mask.png" -alpha off -compose CopyOpacity -composite "$work/tile.png"
# Cast arcs: two rings around the screen's lower-left corner, kept to their upper-right quarter.
convert -size 256x256 xc:none -stroke white -strokewidth 10 -fill none \
  -draw "circle 80,142 120,142" -draw "circle 80,142 102,142" \
  \( -size 256x256 xc:none -fill white -draw "rectangle 80,0 255,142" \) \
  -compose DstIn -composite -fill white -stroke none -draw "circle 82,140 88,140" "$work/arcs.png"
convert "$work/tile.png" \
  -fill none -stroke white -strokewidth 14 -draw "roundrectangle 52,62 204,160 14,14" \
  -stroke white -strokewidth 14 -draw "line 100,196 156,196" -draw "line 128,162 128,194" \
  "$work/arcs.png" -compose Over -composite \
  assets/brand-logo.png
convert assets/brand-logo.png -define icon:auto-resize=256,128,64,48,32,24,16 assets/vistrel.ico
# The desktop's icon theme takes one PNG per size: the icon's own frames, in its order.
frame=0
for size in 256 128 64 48 32 24 16; do
  convert "assets/vistrel.ico[$frame]" -strip -depth 8 "packaging/linux/icons/$size.png"
  frame=$((frame + 1))
done
echo "assets written"
