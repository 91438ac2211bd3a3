#!/bin/sh
# The call probes through the entry point on a private desktop, against the test GTK window
# posing as a browser showing a Zoom meeting: the dump holds its participants list and the
# window's picture, the live read prints its roster with the user's own row marked, and the
# share spike's first sample lists the window as the meeting's.
set -u
korvu=$1
app=$2
dir=$(mktemp -d)
pid=""
cleanup() {
    exec 3>&-
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
mkfifo "$dir/input"
"$app" "Zoom Meeting" firefox <"$dir/input" 2>"$dir/app.log" &
pid=$!
# Held open: the window quits when its input ends.
exec 3>"$dir/input"

# Listed by the window manager, then registered on the accessibility bus about half a second
# later: the probe is asked again until its dump has nodes.
dumped=""
for i in $(seq 40); do
    out=$(timeout 20 "$korvu" --call-probe "$dir/probe$i" 2>/dev/null)
    case "$out" in
    *'"nodes":0'* | "" | No*) sleep 0.25 ;;
    *'"callProbe":"done"'*) dumped="$dir/probe$i"; break ;;
    *) echo "FAIL: unexpected probe line: $out"; exit 1 ;;
    esac
done
[ -n "$dumped" ] || { echo "FAIL: the probe never dumped the window: $out"; exit 1; }
case "$out" in
*'"bundleId":"org.mozilla.firefox"'*'"page":"zoom"'*) ;;
*) echo "FAIL: summary: $out"; exit 1 ;;
esac
for text in '"role": "AXList"' '"title": "Participants list"' '"value": "Ada Lovelace"' \
    '"value": "Grace Hopper (Me)"' '"title": "Mute"'; do
    grep -qF "$text" "$dumped/tree.json" || { echo "FAIL: tree.json lacks $text"; exit 1; }
done
[ "$(stat -c %a "$dumped/tree.json")" = 600 ] || { echo "FAIL: tree.json is not private"; exit 1; }
# The window's picture from the X display, beside the tree.
[ -s "$dumped/window.png" ] || { echo "FAIL: no window.png beside the tree"; exit 1; }

read=$(timeout 20 "$korvu" --call-probe-read 1 2>/dev/null)
case "$read" in
*'{"name":"Ada Lovelace","self":false}'*'{"name":"Grace Hopper (Me)","self":true}'*) ;;
*) echo "FAIL: live read: $read"; exit 1 ;;
esac
case "$read" in
*Alan\ Turing*) echo "FAIL: the recording row was read as a person: $read"; exit 1 ;;
esac
# No time to read: the reader begins and ends at once, and nothing is printed.
for seconds in 0 -2; do
    started=$(date +%s)
    out=$(timeout 20 "$korvu" --call-probe-read "$seconds" 2>/dev/null)
    status=$?
    [ "$status" -eq 0 ] && [ -z "$out" ] && [ $(($(date +%s) - started)) -lt 8 ] ||
        { echo "FAIL: --call-probe-read $seconds ended with $status after $(($(date +%s) - started)) s: $out"; exit 1; }
done
spike=$(timeout 10 "$korvu" --share-spike 2>/dev/null | head -n 1)
case "$spike" in
*'"verdict":"meetingWindow:'*'"bundleId":"org.mozilla.firefox"'*'"title":"Zoom Meeting"'*) ;;
*) echo "FAIL: share spike: $spike"; exit 1 ;;
esac
echo "call probes read the tree"
