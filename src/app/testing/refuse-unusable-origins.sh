#!/bin/sh
# A configured service origin that cannot be used ends the start with status 1 and a line on
# standard error naming it; nothing falls back to the loopback default.
set -u
korvu=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/run"
failed=0
# name=value  the line expected on standard error
while IFS='|' read -r variable value expected; do
    [ -n "$variable" ] || continue
    env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY -u KorvuWebURL -u KorvuAPIURL \
        HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
        XDG_RUNTIME_DIR="$dir/run" "$variable=$value" \
        timeout 10 "$korvu" 2>"$dir/stderr"
    status=$?
    if [ "$status" -ne 1 ] || ! grep -qF "korvu: $expected" "$dir/stderr"; then
        echo "FAIL: $variable='$value' ended with $status:"
        cat "$dir/stderr"
        failed=1
    fi
done <<'CASES'
KorvuAPIURL|http://korvu.example|KorvuAPIURL uses plain http for a host other than this computer
KorvuWebURL|ftp://korvu.example|KorvuWebURL is not an http or https URL
KorvuWebURL| |KorvuWebURL is empty
KorvuAPIURL|https://|KorvuAPIURL is not a URL with a host
CASES
# An information file beside the program that is there but broken (truncated) is refused too,
# with the reason; the program is linked into a folder of its own to have a file beside it.
mkdir "$dir/bin"
ln "$korvu" "$dir/bin/korvu" 2>/dev/null || cp "$korvu" "$dir/bin/korvu"
printf '{"KorvuWebURL":"https://korvu.exa' >"$dir/bin/korvu-info.json"
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY -u KorvuWebURL -u KorvuAPIURL \
    HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
    XDG_RUNTIME_DIR="$dir/run" timeout 10 "$dir/bin/korvu" 2>"$dir/stderr"
status=$?
if [ "$status" -ne 1 ] || ! grep -qF "korvu-info.json is not valid JSON" "$dir/stderr"; then
    echo "FAIL: a truncated information file ended with $status:"
    cat "$dir/stderr"
    failed=1
fi
[ "$failed" -eq 0 ] && echo "unusable origins refused"
