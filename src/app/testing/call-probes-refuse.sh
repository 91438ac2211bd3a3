#!/bin/sh
# The call probes through the entry point without a desktop (no display, no session bus): the
# offline ring test ends with status 1 and its line for a folder without its files; the live
# probes, with no accessibility service or window list, print their permission line and end
# with 0.
set -u
korvu=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/empty" "$dir/tree"
echo '[]' > "$dir/tree/tree.json"
failed=0
check() { # expected status, expected line, arguments...
    want_status=$1 want_line=$2
    shift 2
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u AT_SPI_BUS_ADDRESS \
        -u XDG_RUNTIME_DIR HOME="$dir" XDG_CONFIG_HOME="$dir/config" timeout 10 "$korvu" "$@")
    status=$?
    if [ "$status" -ne "$want_status" ] || [ "$out" != "$want_line" ]; then
        echo "FAIL: $* ended with $status: $out"
        failed=1
    fi
}
check 1 "No tree.json in $dir/empty. Run --call-probe on a call first." --call-probe-pixels "$dir/empty"
check 1 "No readable window.png in $dir/tree." --call-probe-pixels "$dir/tree"
check 0 "Windows can be listed only on an X11 display. Check that DISPLAY names a running X server, then run the probe again." --call-probe-any "$dir/probe"
check 0 "Reading a call needs an X11 display and the accessibility bus. Check that DISPLAY names a running X server and that the desktop's accessibility (at-spi) is running." --call-probe-read 0.5
[ -e "$dir/probe" ] && { echo "FAIL: a probe folder was made"; failed=1; }
[ "$failed" -eq 0 ] && echo "call probes refused"
