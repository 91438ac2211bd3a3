#!/usr/bin/env bash
# The companion bar of the real application on a real X server, inside scripts/with-desktop
# --wm: folded, it floats at the right edge of the work area (6 points in, centred, 14 × 46),
# exactly where the bar's layout puts it; the pointer over it unfolds it; a click on its Record
# control sent through XTest starts the capture flow (seen by the workspace page as capture
# events: connecting, then the permission or display check, as no sound server runs). Pictures of
# the screen are written for a person to look at.
#   bar-real-window.sh KORVU FAKE_SERVICE SNAPSHOT_FOLDER
set -u
korvu=$1
fake=$2
shots=$3
for tool in xdotool xwininfo xprop import; do
    command -v "$tool" >/dev/null || { echo "[  SKIPPED ] $tool is not installed"; exit 0; }
done
mkdir -p "$shots"
work=$(mktemp -d)
. "$(dirname "$0")/desktop-script-lib.sh"
show_logs() {
    echo "--- windows"; xwininfo -root -children | grep -i korvu
    echo "--- fake service"; tail -20 "$work/fake.out"
    echo "--- korvu"; tail -40 "$work/korvu.err"
}
await_panel() { # expected "x y width height", tenths of a second
    for _ in $(seq "$2"); do
        panels | grep -qx "$1" && return 0
        sleep 0.1
    done
    return 1
}

"$fake" --plain-page --folder "$work/service" >"$work/fake.out" 2>&1 &
pids+=($!)
await "listening on" 50 "$work/fake.out" || fail "the fake service did not start"
origin=$(sed -n 's/^listening on //p' "$work/fake.out")

KorvuWebURL="$origin" KorvuAPIURL="$origin" KORVU_LOG_STDERR=1 "$korvu" 2>"$work/korvu.err" &
pids+=($!)
await "report loaded" 400 "$work/fake.out" || fail "the workspace page did not load"

# The work area of the window manager's current desktop, in X's pixels from the top-left.
read -r wx wy ww wh < <(xprop -root _NET_WORKAREA | sed 's/.*= //; s/,//g' | awk '{print $1, $2, $3, $4}')
[ -n "${wh:-}" ] || fail "the window manager publishes no work area"
# Folded at the right edge: 6 points in from it, centred on its height, 14 × 46 (one pixel a
# point; the bar's origin is bottom-left, X's top-left, which centring makes the same).
folded="$((wx + ww - 6 - 14)) $((wy + wh / 2 - 23)) 14 46"
await_panel "$folded" 100 || fail "the folded bar is not at $folded"
import -window root "$shots/bar-folded.png" 2>/dev/null || true

# The pointer over the handle unfolds it into the card, still at the right edge.
read -r fx fy _ _ <<<"$folded"
xdotool mousemove $((fx + 7)) $((fy + 23))
card=""
for _ in $(seq 50); do
    card=$(panels | awk -v edge=$((wx + ww - 6)) '$1 + $3 == edge && $4 > 46' | head -n1)
    [ -n "$card" ] && break
    sleep 0.1
done
[ -n "$card" ] || fail "the bar did not unfold under the pointer"
sleep 0.5 # the unfolding's animation ends
card=$(panels | awk -v edge=$((wx + ww - 6)) '$1 + $3 == edge && $4 > 46' | head -n1)
import -window root "$shots/bar-unfolded.png" 2>/dev/null || true

# The vertical card from the top: the status, the level, Record, Open; Record's centre is 87
# pixels below the card's top.
read -r cx cy cw _ <<<"$card"
xdotool mousemove $((cx + cw / 2)) $((cy + 87)) click 1
await "report capture state=connecting" 50 "$work/fake.out" || fail "the Record press did not start the capture flow"
await "report capture state=error" 100 "$work/fake.out" ||
    fail "the capture flow did not reach the permission or display check"
echo "the bar floats folded at $folded, unfolds to $card under the pointer and its Record press starts the capture flow; pictures in $shots"
