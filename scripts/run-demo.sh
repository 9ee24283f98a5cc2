#!/usr/bin/env bash
# scripts/run-demo.sh: on a Debian 12 machine, installs what the build needs, builds host and
# viewer (linux preset), and runs them together in LAN mode: the host shares a private Xvfb
# display with a small sample desktop, and the viewer shows it on your X display when there is
# one ($DISPLAY), otherwise on a second private Xvfb. A screenshot of the viewer's window is
# saved and its path printed. Close the viewer (or press Escape in it) to end; without your own
# display the demo ends by itself after the screenshot.
#
# The host never shares your own display: the viewer follows your pointer and the host would
# move it, and the two would fight over your mouse.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/linux
out=$root/build/demo
mkdir -p "$out"

# 1. Packages (non-interactive), from the project's list.
if [ "$(id -u)" -eq 0 ]; then sudo=; else sudo=sudo; fi
mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$root/scripts/packages.txt" | grep -v '^$')
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# 2. Build host and viewer only.
cmake --preset linux > "$out/configure.log" || { cat "$out/configure.log"; exit 1; }
cmake --build "$build" --target host viewer

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
    wait 2> /dev/null || true
}
trap cleanup EXIT

# Starts a private Xvfb of the given size; sets xvfb_display to its display.
start_xvfb() {
    local fifo n
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 "$1" 3> "$fifo" > /dev/null 2>&1 &
    pids+=($!)
    read -r -t 20 n < "$fifo" || { rm -f "$fifo"; echo "Xvfb did not start" >&2; exit 1; }
    rm -f "$fifo"
    xvfb_display=":$n"
}

# 3. The host's desktop: a private Xvfb with a few clients on it.
start_xvfb 1280x720x24
host_display=$xvfb_display
convert -size 1280x720 gradient:'#1d4f91-#f2a541' "$out/wallpaper.png"
DISPLAY=$host_display display -window root "$out/wallpaper.png" &
pids+=($!)
DISPLAY=$host_display xclock -geometry 220x220+60+60 -update 1 &
pids+=($!)
DISPLAY=$host_display xeyes -geometry 260x180+340+80 &
pids+=($!)
DISPLAY=$host_display xlogo -geometry 200x200+680+300 2> /dev/null &
pids+=($!)

DISPLAY=$host_display "$build/bin/host" > "$out/host.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
    grep -q "HOST:" "$out/host.log" 2> /dev/null && break
    sleep 0.1
done
cat "$out/host.log"

# 4. The viewer: on your display if you have one, else on a second private Xvfb.
own_display=${DISPLAY:-}
if [ -n "$own_display" ] && xdpyinfo -display "$own_display" > /dev/null 2>&1; then
    viewer_display=$own_display
else
    own_display=
    start_xvfb 1280x800x24
    viewer_display=$xvfb_display
fi
DISPLAY=$viewer_display "$build/bin/viewer" 127.0.0.1 &
viewer_pid=$!
pids+=($viewer_pid)

# 5. A screenshot of the viewer's window once it shows the host's screen.
window=
for _ in $(seq 100); do
    window=$(DISPLAY=$viewer_display xdotool search --name 'viewer\. ESC' 2> /dev/null | head -n 1) && [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "The viewer's window did not appear." >&2; exit 1; }
sleep 2  # let the first frames arrive and be drawn
shot=$out/viewer-window.png
xwd -silent -id "$window" -display "$viewer_display" | convert xwd:- "$shot"
echo "Screenshot of the viewer's window: $shot"

if [ -n "$own_display" ]; then
    echo "The viewer is open on $own_display. Close it or press Escape in it to end the demo."
    wait "$viewer_pid" || true
fi
