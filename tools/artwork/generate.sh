#!/usr/bin/env bash
# Generates Velmio's own artwork with ImageMagick, deterministically:
#   apps/desktop/web/public/user-avatars/1..31.jpg   200x200 JPEG
#   apps/desktop/web/public/group-avatars/1..9.jpg   200x200 JPEG
#   apps/desktop/web/public/favicon.ico              PNG images of 32, 16, 24, 48, 64, 256 px, in that order
#   apps/desktop/icons/icon.png (256 px) and icons/icon.ico (the same file as favicon.ico)
#   apps/desktop/icons/hicolor/<n>x<n>/apps/com.velmio.desktop.png  the installed icon theme sizes
# Run it again to regenerate; the outputs are kept in the repository.
set -euo pipefail
cd "$(dirname "$0")/../.."

PUBLIC=apps/desktop/web/public
ICONS=apps/desktop/icons
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$PUBLIC/user-avatars" "$PUBLIC/group-avatars" "$ICONS"

# No timestamps or other varying metadata in the outputs.
PNG_OPTS=(-strip -define png:exclude-chunks=date,time -define png:compression-level=9)
JPG_OPTS=(-strip -sampling-factor 4:2:0 -quality 88 -interlace none)

hsl() { # hue saturation lightness (percent) -> ImageMagick colour
  printf 'hsl(%d,%d%%,%d%%)' "$((($1 % 360 + 360) % 360))" "$2" "$3"
}

# A 200 px JPEG: a diagonal gradient at an angle from one colour to another,
# with the drawing options that follow drawn over it.
gradient_avatar() {
  local out=$1 angle=$2 from=$3 to=$4
  shift 4
  convert -size 200x200 -define gradient:angle="$angle" "gradient:$from-$to" "$@" "${JPG_OPTS[@]}" "$out"
}

# A person: head and shoulders in a light tint, on a two-tone diagonal gradient,
# with one soft disc whose place and size vary with the number.
user_avatar() {
  local n=$1 out=$2
  local hue=$(((n * 137 + 11) % 360))
  local dx=$((30 + (n * 53) % 140)) dy=$((25 + (n * 29) % 60)) dr=$((18 + (n * 7) % 26))
  gradient_avatar "$out" $((45 + (n % 4) * 90)) "$(hsl "$hue" 62 58)" "$(hsl "$((hue + 38))" 58 38)" \
    -fill "$(hsl "$((hue + 190))" 55 70)" -draw "fill-opacity 0.35 circle $dx,$dy $((dx + dr)),$dy" \
    -fill "$(hsl "$hue" 70 93)" -draw "circle 100,82 100,46" \
    -draw "ellipse 100,200 68,62 180,360"
}

# A group: three heads side by side, the middle one in front.
group_avatar() {
  local n=$1 out=$2
  local hue=$(((n * 97 + 200) % 360))
  local edge
  edge=$(hsl "$((hue - 40))" 60 32)
  gradient_avatar "$out" $((135 + (n % 3) * 90)) "$(hsl "$hue" 55 50)" "$edge" \
    -fill "$(hsl "$hue" 45 80)" -draw "circle 56,92 56,68" -draw "ellipse 56,176 40,42 180,360" \
    -draw "circle 144,92 144,68" -draw "ellipse 144,176 40,42 180,360" \
    -stroke "$edge" -strokewidth 5 -fill "$(hsl "$hue" 70 95)" \
    -draw "circle 100,84 100,54" -draw "ellipse 100,200 56,62 180,360"
}

for n in $(seq 1 31); do user_avatar "$n" "$PUBLIC/user-avatars/$n.jpg"; done
for n in $(seq 1 9); do group_avatar "$n" "$PUBLIC/group-avatars/$n.jpg"; done

# The mark: a small boat (舟) with its sail over a wave, white on a rounded
# teal-to-indigo square. Drawn once at 512 px and scaled down.
convert -size 512x512 xc:none \
  \( -size 512x512 -define gradient:angle=135 gradient:'#1fb5a8'-'#3b4cca' \) \
  \( -size 512x512 xc:black -fill white -draw "roundrectangle 16,16 495,495 112,112" \) \
  -delete 0 -alpha off -compose CopyOpacity -composite -compose Over \
  -fill white -stroke none \
  -draw "polygon 256,92 256,300 370,300" \
  -fill 'rgba(255,255,255,0.78)' -draw "polygon 240,132 240,300 150,300" \
  -fill white -draw "polygon 112,320 400,320 350,380 162,380" \
  -fill none -stroke 'rgba(255,255,255,0.85)' -strokewidth 18 -draw "stroke-linecap round path 'M 110,424 Q 158,396 206,424 T 302,424 T 398,424'" \
  "${PNG_OPTS[@]}" "PNG32:$WORK/master.png"

SIZES=(32 16 24 48 64 256)
for s in "${SIZES[@]}"; do
  convert "$WORK/master.png" -filter Lanczos -resize "${s}x${s}" "${PNG_OPTS[@]}" "PNG32:$WORK/icon-$s.png"
done
cp "$WORK/icon-256.png" "$ICONS/icon.png"

# The icon theme's sizes, as the install puts them under share/icons/hicolor.
for s in 16 24 32 48 64 128 256; do
  mkdir -p "$ICONS/hicolor/${s}x${s}/apps"
  convert "$WORK/master.png" -filter Lanczos -resize "${s}x${s}" "${PNG_OPTS[@]}" \
    "PNG32:$ICONS/hicolor/${s}x${s}/apps/com.velmio.desktop.png"
done

# ICO container by hand: ImageMagick would store the small sizes as bitmaps.
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $((($1 >> 16) & 65535)); }
ico="$WORK/icon.ico"
{
  le16 0; le16 1; le16 ${#SIZES[@]}
  offset=$((6 + 16 * ${#SIZES[@]}))
  for s in "${SIZES[@]}"; do
    size=$(stat -c %s "$WORK/icon-$s.png")
    dim=$((s == 256 ? 0 : s))
    printf "\\x$(printf %02x $dim)\\x$(printf %02x $dim)\\x00\\x00"
    le16 1; le16 32; le32 "$size"; le32 "$offset"
    offset=$((offset + size))
  done
  for s in "${SIZES[@]}"; do cat "$WORK/icon-$s.png"; done
} >"$ico"
cp "$ico" "$PUBLIC/favicon.ico"
cp "$ico" "$ICONS/icon.ico"
echo "artwork written to $PUBLIC and $ICONS"
