#!/bin/sh
# Starts the application with no mode in a private home, with both service origins on a
# loopback port where nothing listens, lets it try the workspace twice (the launch and the
# 12-second retry), sends SIGTERM and checks that it ended in order.
set -u
korvu=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/run"

# A port that was free a moment ago; nothing listens there.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null || echo 9)

env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
    XDG_RUNTIME_DIR="$dir/run" KorvuWebURL="http://127.0.0.1:$port" \
    KorvuAPIURL="http://127.0.0.1:$port" KORVU_LOG_STDERR=1 \
    "$korvu" 2>"$dir/stderr" &
pid=$!
sleep 2

# Only one instance per user: a second start ends at once, a second start with a URL hands the
# URL to the first and ends.
env -u DBUS_SESSION_BUS_ADDRESS HOME="$dir" XDG_RUNTIME_DIR="$dir/run" \
    timeout 10 "$korvu" 2>"$dir/second"
second=$?
env -u DBUS_SESSION_BUS_ADDRESS HOME="$dir" XDG_RUNTIME_DIR="$dir/run" \
    timeout 10 "$korvu" "korvu://connected?provider=google-calendar" 2>"$dir/forward"
forwarded=$?
sleep 11
kill -TERM "$pid"
wait "$pid"
status=$?
cat "$dir/stderr"

fail() {
    echo "FAILED: $1"
    exit 1
}
[ "$status" -eq 0 ] || fail "exit status $status"
[ "$second" -eq 0 ] && grep -q "already running" "$dir/second" || fail "a second instance ran ($second)"
[ "$forwarded" -eq 0 ] || fail "the URL was not forwarded ($forwarded)"
grep -q "launched; the workspace is http://127.0.0.1:$port/local" "$dir/stderr" || fail "no launch line"
# The retry's identical failure is folded into the first line's count, written at the end.
grep -q 'the workspace did not load: URLLoading -1004, cannot connect to the host$' "$dir/stderr" ||
    fail "the workspace's failure was not logged"
grep -q 'the workspace did not load: URLLoading -1004, cannot connect to the host ([0-9]* more time' "$dir/stderr" ||
    fail "the workspace was not tried again"
grep -q "terminating" "$dir/stderr" || fail "no orderly end"
[ -d "$dir/data/Korvu/Recordings" ] || fail "no recording archive"
echo "application started, kept to one instance, retried the workspace and ended on SIGTERM"
