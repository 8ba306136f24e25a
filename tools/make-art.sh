#!/usr/bin/env bash
# Draws the window icon (a microphone, 32×32 with alpha) and the background
# picture (a colourful star-burst, 1422×799 baseline JPEG) into resources/.
# Needs ImageMagick. The results are committed; run again only to change them.
set -euo pipefail
out=$(cd "$(dirname "$0")/../resources" && pwd)

rays=""
colours=('#ff3b30' '#ff9500' '#ffcc00' '#34c759' '#00c7be' '#30b0c7' '#007aff' '#5856d6' '#af52de' '#ff2d55')
for i in $(seq 0 35); do
    a1=$(echo "$i * 10" | bc)
    a2=$(echo "$i * 10 + 6" | bc)
    x1=$(echo "711 + 1800 * c($a1 * 3.14159265 / 180)" | bc -l)
    y1=$(echo "400 + 1800 * s($a1 * 3.14159265 / 180)" | bc -l)
    x2=$(echo "711 + 1800 * c($a2 * 3.14159265 / 180)" | bc -l)
    y2=$(echo "400 + 1800 * s($a2 * 3.14159265 / 180)" | bc -l)
    rays+=" -fill '${colours[i % 10]}' -draw \"polygon 711,400 ${x1%.*},${y1%.*} ${x2%.*},${y2%.*}\""
done
eval convert -size 1422x799 radial-gradient:'#fff6d5-#1b1464' "$rays" \
    -fill "'#ffffffcc'" -draw "'circle 711,400 711,470'" \
    -blur 0x2 -type TrueColor -interlace none -quality 92 \
    -strip "'$out/1.jpg'"

convert -size 32x32 xc:none \
    -fill '#3a3a3a' -draw 'roundrectangle 11,2 21,19 5,5' \
    -fill '#9aa0a6' -draw 'line 13,6 19,6' -draw 'line 13,10 19,10' -draw 'line 13,14 19,14' \
    -stroke '#3a3a3a' -strokewidth 2 -fill none -draw 'arc 7,8 25,25 0,180' \
    -draw 'line 16,25 16,29' -draw 'line 11,29 21,29' \
    -type TrueColorAlpha "$out/icon.png"
convert "$out/icon.png" -define icon:auto-resize=32 "$out/1.ico"
rm "$out/icon.png"
