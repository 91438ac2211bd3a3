#!/usr/bin/env bash
# The README's way of running, inside scripts/with-desktop --wm and scripts/with-sound-server:
# scripts/try-korvu starts the test service and korvu; the record hot key (Control+Alt+R) starts
# a recording, the same key stops it 10 s later, and the service's folder then holds every
# block of both tracks once, the meeting complete, with no break of the upload protocol.
#   readme-run.sh TRY_KORVU BUILD_DIR
set -u
try=$1
build=$2
command -v xdotool >/dev/null || { echo "[  SKIPPED ] xdotool is not installed"; exit 0; }
[ -n "${PULSE_SERVER:-}" ] || { echo "[  SKIPPED ] no sound server"; exit 0; }
work=$(mktemp -d)
. "$(dirname "$0")/desktop-script-lib.sh"
show_logs() {
    echo "--- service"; tail -30 "$work"/korvu-service-*/service.log
    echo "--- meeting"; cat "$work"/korvu-service-*/meetings/*/meeting.json 2>/dev/null
    echo "--- korvu"; tail -40 "$work/korvu.err"
}

TMPDIR="$work" KORVU_BUILD_DIR="$build" KORVU_LOG_STDERR=1 "$try" 2>"$work/korvu.err" &
try_pid=$!
pids+=($try_pid)
log=
for _ in $(seq 100); do
    log=$(ls "$work"/korvu-service-*/service.log 2>/dev/null | head -n1)
    [ -n "$log" ] && break
    sleep 0.1
done
[ -n "$log" ] || fail "try-korvu made no service folder"
await "capture state=idle" 600 "$log" || fail "the workspace page did not load"

recordings="${XDG_DATA_HOME:-$HOME/.local/share}/Korvu/Recordings"
bytes() { du -sb "$recordings" 2>/dev/null | cut -f1; }
xdotool key ctrl+alt+r
await "capture state=recording" 300 "$log" || fail "the recording did not start"
before=$(bytes)
sleep 10
after=$(bytes)
find "$recordings" -type f -printf '%s %P\n' >"$work/files"
xdotool key ctrl+alt+r

meeting=
for _ in $(seq 600); do
    meeting=$(grep -l '"complete": true' "$work"/korvu-service-*/meetings/*/meeting.json 2>/dev/null | head -n1)
    [ -n "$meeting" ] && break
    sleep 0.1
done
[ -n "$meeting" ] || fail "the meeting's audio did not become complete"

# try-korvu ends korvu and the service on SIGTERM, with korvu's status.
kill -TERM "$try_pid"
wait "$try_pid"
status=$?
[ "$status" -eq 0 ] || fail "try-korvu ended with status $status"

dir=$(dirname "$meeting")
blocks=$(sed -n 's/^ *"blocks": \([0-9]*\).*/\1/p' "$meeting")
expected=$(sed -n 's/^ *"expectedBytes": \([0-9]*\).*/\1/p' "$meeting")
duplicates=$(sed -n 's/^ *"duplicateBlocks": \([0-9]*\).*/\1/p' "$meeting")
microphone=$(stat -c %s "$dir/microphone.pcm")
call=$(stat -c %s "$dir/call.pcm")
# 10 s are 100 blocks of 100 ms; the keys' own latency adds or takes a few.
[ "$blocks" -ge 95 ] && [ "$blocks" -le 140 ] || fail "$blocks blocks for 10 s"
[ "$microphone" -eq "$expected" ] && [ "$call" -eq "$expected" ] ||
    fail "tracks of $microphone and $call bytes, $expected expected"
[ $((blocks * 3200)) -le "$expected" ] && [ "$expected" -lt $(((blocks + 1) * 3200)) ] ||
    fail "$blocks whole blocks do not make $expected bytes"
[ "$duplicates" -eq 0 ] || fail "$duplicates blocks were sent again"
service=$(dirname "$(dirname "$dir")")
[ -f "$service/violations.txt" ] || fail "the service did not end in order"
[ -s "$service/violations.txt" ] && fail "upload protocol broken: $(cat "$service/violations.txt")"
[ "$(ls "$service/meetings" | wc -l)" -eq 1 ] || fail "more than one meeting"
# The recording's own files on disk while it runs, for the README's figure.
echo "the recording's files grew by $(((after - before) * 360 / 1000000)) MB an hour:"
cat "$work/files"
echo "recorded $blocks blocks through the README's run command, each once"
