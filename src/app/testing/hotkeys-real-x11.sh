#!/usr/bin/env bash
# The record hot key on a real X server, inside scripts/with-desktop --wm: with another window
# (xev) holding the focus, Control+Alt+R sent through XTest starts the capture flow of the real
# application (seen by its workspace page as capture events: connecting, then the permission or
# display check, as no sound server runs), and the key never reaches the focused window, which
# does get a plain key sent the same way.
#   hotkeys-real-x11.sh KORVU FAKE_SERVICE
set -u
korvu=$1
fake=$2
for tool in xdotool xev; do
    command -v "$tool" >/dev/null || { echo "[  SKIPPED ] $tool is not installed"; exit 0; }
done
work=$(mktemp -d)
. "$(dirname "$0")/desktop-script-lib.sh"
show_logs() {
    echo "--- fake service"; cat "$work/fake.out"
    echo "--- focused window"; grep -A2 "^Key" "$work/xev.out" | head -40
    echo "--- korvu"; tail -40 "$work/korvu.err"
}

"$fake" --plain-page --folder "$work/service" >"$work/fake.out" 2>&1 &
pids+=($!)
await "listening on" 50 "$work/fake.out" || fail "the fake service did not start"
origin=$(sed -n 's/^listening on //p' "$work/fake.out")

KorvuWebURL="$origin" KorvuAPIURL="$origin" KORVU_LOG_STDERR=1 "$korvu" 2>"$work/korvu.err" &
pids+=($!)
korvu_pid=$!
await "report loaded" 400 "$work/fake.out" || fail "the workspace page did not load"
await "report capture state=idle" 50 "$work/fake.out" || fail "the page got no capture state"
grep -q "refused the record hot key" "$work/korvu.err" && fail "the record hot key was refused"

xev -name korvu-focus-target >"$work/xev.out" 2>&1 &
pids+=($!)
target=""
for _ in $(seq 50); do
    target=$(xdotool search --name korvu-focus-target 2>/dev/null | head -n1)
    [ -n "$target" ] && break
    sleep 0.1
done
[ -n "$target" ] || fail "the focus window did not appear"
xdotool windowactivate --sync "$target" 2>/dev/null || xdotool windowfocus --sync "$target"
sleep 0.3
[ "$(xdotool getwindowfocus)" = "$target" ] || [ "$(xdotool getactivewindow 2>/dev/null)" = "$target" ] ||
    fail "the other window did not take the focus"

# A plain key reaches the focused window: the check below means something.
xdotool key x
await "keysym 0x78, x" 30 "$work/xev.out" || fail "the focused window gets no keys"

xdotool key ctrl+alt+r
await "report capture state=connecting" 50 "$work/fake.out" || fail "the hot key did not start the capture flow"
await "report capture state=error" 100 "$work/fake.out" ||
    fail "the capture flow did not reach the permission or display check"
sleep 0.3
grep -q "keysym 0x72, r" "$work/xev.out" && fail "the hot key reached the focused window"

end_korvu "$korvu_pid"
echo "the record hot key started the capture flow and never reached the focused window"
