#!/bin/sh
# Shows one bar look with --bar-preview and passes when the look's picture appears with the
# expected size in pixels (and the drop-zone overlay's picture for a look that has one).
# Usage: bar-preview.sh <korvu> <look> <width>x<height> [<overlay width>x<overlay height>]
korvu="$1"
look="$2"
expected="$3"
overlay="$4"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
png="$work/$look.png"
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
    XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work" KORVU_BAR_PREVIEW_PNG="$png" \
    "$korvu" --bar-preview "$look" >"$work/log" 2>&1 &
pid=$!
waited=0
while [ ! -s "$png" ] && [ "$waited" -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
done
sleep 0.2
kill -TERM "$pid" 2>/dev/null
wait "$pid"
size() {
    # The width and height of a PNG's header, big-endian at bytes 16 to 23.
    od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'
}
if [ ! -s "$png" ]; then
    echo "no picture of $look"; cat "$work/log"; exit 1
fi
got=$(size "$png")
if [ "$got" != "$expected" ]; then
    echo "$look is $got, expected $expected"; exit 1
fi
if [ -n "$overlay" ]; then
    zones="$work/$look-dropzones.png"
    [ -s "$zones" ] || { echo "no picture of the drop zones"; exit 1; }
    got=$(size "$zones")
    [ "$got" = "$overlay" ] || { echo "the drop zones are $got, expected $overlay"; exit 1; }
fi
echo "$look: $expected"
exit 0
