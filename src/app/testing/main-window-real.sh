#!/usr/bin/env bash
# The main window of the installed application on a real X server with a window manager, inside
# scripts/with-desktop --wm: `cmake --install` puts the desktop entry and its icon where a dock
# looks; the window's WM_CLASS is the entry's StartupWMClass, it shows the icon and the window
# manager frames it (no "no decorations" hint); its top strip still moves it.
#   main-window-real.sh BUILD_DIR FAKE_SERVICE
set -u
build=$1
fake=$2
for tool in xdotool xwininfo xprop; do
    command -v "$tool" >/dev/null || { echo "[  SKIPPED ] $tool is not installed"; exit 0; }
done
work=$(mktemp -d)
. "$(dirname "$0")/desktop-script-lib.sh"
show_logs() {
    echo "--- windows"; xwininfo -root -tree | grep -i korvu
    echo "--- korvu"; tail -40 "$work/korvu.err"
}

cmake --install "$build" --prefix "$work/prefix" >"$work/install.out" 2>&1 ||
    { cat "$work/install.out"; fail "cmake --install failed"; }
share="$work/prefix/share"
entry="$share/applications/korvu.desktop"
[ -f "$entry" ] || fail "no desktop entry installed"
icon=$(sed -n 's/^Icon=//p' "$entry")
wmclass=$(sed -n 's/^StartupWMClass=//p' "$entry")
[ -n "$icon" ] && [ -n "$wmclass" ] || fail "the entry names no Icon or no StartupWMClass"
[ -f "$share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "the icon $icon is not installed in the hicolor theme"

"$fake" --plain-page --folder "$work/service" >"$work/fake.out" 2>&1 &
pids+=($!)
await "listening on" 50 "$work/fake.out" || fail "the fake service did not start"
origin=$(sed -n 's/^listening on //p' "$work/fake.out")
XDG_DATA_DIRS="$share:${XDG_DATA_DIRS:-/usr/share}" KorvuWebURL="$origin" KorvuAPIURL="$origin" \
    KORVU_LOG_STDERR=1 "$work/prefix/bin/korvu" 2>"$work/korvu.err" &
pids+=($!)
await "report loaded" 400 "$work/fake.out" || fail "the workspace page did not load"

# The managed (not override-redirect) viewable window of the class.
window=""
for _ in $(seq 50); do
    for id in $(xdotool search --class "^$wmclass\$" 2>/dev/null); do
        xwininfo -id "$id" | grep -q "Override Redirect State: no" &&
            xwininfo -id "$id" | grep -q "Map State: IsViewable" && { window=$id; break; }
    done
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || fail "no managed window of class $wmclass"
xprop -id "$window" WM_CLASS | grep -qx "WM_CLASS(STRING) = \"korvu\", \"$wmclass\"" ||
    fail "WM_CLASS is $(xprop -id "$window" WM_CLASS)"
xprop -id "$window" _NET_WM_ICON | grep -q "_NET_WM_ICON(CARDINAL) = " || fail "the window shows no icon"
# Motif hints' second field set means decorations are given: 0 there is "none".
motif=$(xprop -id "$window" _MOTIF_WM_HINTS)
if echo "$motif" | grep -q "= "; then
    flags=$(echo "$motif" | sed 's/.*= //; s/,.*//')
    decorations=$(echo "$motif" | sed 's/.*= //' | awk -F', ' '{print $3}')
    [ $((flags & 2)) -eq 0 ] || [ $((decorations)) -ne 0 ] || fail "the window asks for no decorations: $motif"
fi
top=""
for _ in $(seq 50); do
    top=$(xprop -id "$window" _NET_FRAME_EXTENTS | sed -n 's/.*= [0-9]*, [0-9]*, \([0-9]*\),.*/\1/p')
    [ -n "$top" ] && [ "$top" -gt 0 ] && break
    sleep 0.1
done
[ -n "$top" ] && [ "$top" -gt 0 ] || fail "the window manager drew no title bar ($(xprop -id "$window" _NET_FRAME_EXTENTS))"

# A drag in the page's top strip moves the window with the pointer.
origin_of() { xwininfo -id "$window" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} END {print x, y}'; }
read -r x0 y0 < <(origin_of)
xdotool mousemove $((x0 + 300)) $((y0 + 12)) mousedown 1
sleep 0.3
for step in 1 2 3 4 5 6; do
    xdotool mousemove $((x0 + 300 + step * 10)) $((y0 + 12 + step * 8))
    sleep 0.05
done
xdotool mouseup 1
moved=0
for _ in $(seq 30); do
    read -r x1 y1 < <(origin_of)
    [ "$x1" -eq $((x0 + 60)) ] && [ "$y1" -eq $((y0 + 48)) ] && { moved=1; break; }
    sleep 0.1
done
[ "$moved" -eq 1 ] || fail "the drag strip moved the window from $x0,$y0 to $x1,$y1, not by 60,48"
echo "main window: class $wmclass with icon $icon, framed (title bar $top px), moved by its strip"
