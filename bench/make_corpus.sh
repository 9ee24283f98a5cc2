#!/bin/sh
# Renders a few desktop-like 1920 x 1080 frames on a private Xvfb and writes them as raw RGBA
# files (width x height x 4 bytes, top row first) for codec_bench:
#   desktop-1.rgba  windows with text (xedit, xman, xmessage), a photo-like image, xcalc,
#                   xclock and xlogo on a gradient background;
#   desktop-2.rgba  the same desktop after the editor scrolled a page and the photo moved.
# Usage: bench/make_corpus.sh OUT_DIR
# Needs Xvfb, xdotool, xwd, the X11 demo programs (xedit, xman, xcalc, xclock, xlogo,
# xmessage) and ImageMagick (convert, display).
set -eu

out=${1:?usage: make_corpus.sh OUT_DIR}
src_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
work=$(mktemp -d)
xvfb_pid=
cleanup() {
    # Clients die with their server.
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Polls a command until it succeeds, for at most $1 tenths of a second.
wait_for() {
    tries=$1; shift
    while ! "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || { echo "make_corpus: timed out waiting for: $*" >&2; exit 1; }
        sleep 0.1
    done
}

# The server picks a free display and reports its number on a pipe.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$work/displayfd" 2>"$work/xvfb.log" &
xvfb_pid=$!
read -r display_number <"$work/displayfd"
export DISPLAY=":$display_number"
wait_for 50 xdpyinfo

# Assets: background, a photo-like image (seeded fractal plasma, softened) and a page of
# anti-aliased proportional text.
convert -size 1920x1080 gradient:'#1d3557-#457b9d' "$work/background.png"
convert -seed 7 -size 560x380 plasma:fractal -blur 0x1.2 -modulate 100,80 "$work/photo.png"
# ImageMagick's policy forbids reading caption text from a file; it goes on the command line,
# with its % signs doubled.
page_text=$(head -30 "$src_dir/src/codec/tile_encoder.cpp" | sed 's/%/%%/g')
convert -size 760x -background '#fbfbf8' -fill '#202020' -font DejaVu-Sans -pointsize 14 \
    caption:"$page_text" -bordercolor '#d0d0d0' -border 1 "$work/page.png"

# display exits 1 even when it has set the root background.
display -window root "$work/background.png" || true
xedit -geometry 900x620+30+30 "$src_dir/src/codec/tile_decoder.cpp" &
xman -geometry 520x300+980+620 &
xmessage -geometry +1000+40 -buttons OK,Cancel "$(head -12 "$src_dir/tests/codec/tile_encoder_test.cpp")" &
display -title photo -geometry +1320+250 "$work/photo.png" &
display -title page -geometry +120+520 "$work/page.png" &
xcalc -geometry +1560+640 &
xclock -geometry 150x150+1740+20 &
xlogo -geometry 120x120+1560+20 &

for class in xedit xman xmessage xcalc xclock xlogo; do
    wait_for 100 xdotool search --onlyvisible --class "$class"
done
for title in photo page; do
    wait_for 100 xdotool search --onlyvisible --name "^$title\$"
done

# A frame is taken once two grabs in a row agree, so no window is caught half drawn.
grab() {
    xwd -root -silent >"$work/a.xwd"
    tries=50
    while :; do
        xwd -root -silent >"$work/b.xwd"
        cmp -s "$work/a.xwd" "$work/b.xwd" && break
        mv "$work/b.xwd" "$work/a.xwd"
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || { echo "make_corpus: the screen never settled" >&2; exit 1; }
        sleep 0.1
    done
    # X pads the 24-bit visual to 32 bits; the fourth byte becomes an opaque alpha.
    convert "xwd:$work/a.xwd" -alpha opaque -depth 8 "rgba:$1"
}

grab "$work/desktop-1.rgba"

# Scroll the editor by a page and move the photo window.
editor=$(xdotool search --onlyvisible --class xedit | head -1)
xdotool mousemove --window "$editor" 300 300 key --window "$editor" Next
photo=$(xdotool search --onlyvisible --name '^photo$' | head -1)
xdotool windowmove "$photo" 1280 300
wait_for 50 sh -c "xwd -root -silent | cmp -s - '$work/a.xwd' && exit 1 || exit 0"
grab "$work/desktop-2.rgba"

for f in desktop-1.rgba desktop-2.rgba; do
    size=$(wc -c <"$work/$f")
    [ "$size" -eq $((1920 * 1080 * 4)) ] || { echo "make_corpus: $f has $size bytes" >&2; exit 1; }
    mv "$work/$f" "$out/$f"
done
echo "make_corpus: wrote $out/desktop-1.rgba and $out/desktop-2.rgba"
