#!/usr/bin/env bash
# A recording killed before its first whole block of audio, finished by the next start, inside
# scripts/with-desktop --wm and scripts/with-sound-server: the real korvu against the loopback
# service records (Control+Alt+R), is stopped the moment its recording folder appears and then
# killed (SIGKILL), its tracks file holding less than one block. The call log on disk holds one
# line, as the call reader would have written it. The second start's recoveries pass stops the
# meeting on the service with no audio, sends the call-log line once, marks the folder
# "submitted" and says so in the log; the service saw no break of its protocol.
#   recovery-after-early-kill.sh KORVU FAKE_SERVICE
set -u
korvu=$1
fake=$2
command -v xdotool >/dev/null || { echo "[  SKIPPED ] xdotool is not installed"; exit 0; }
[ -n "${PULSE_SERVER:-}" ] || { echo "[  SKIPPED ] no sound server"; exit 0; }
work=$(mktemp -d)
. "$(dirname "$0")/desktop-script-lib.sh"
show_logs() {
    echo "--- service"; grep -v "^request GET" "$work/fake.out" | tail -20
    echo "--- meeting"; cat "$work"/service/meetings/*/meeting.json 2>/dev/null
    echo "--- recording"; ls -l "$recordings"/* 2>/dev/null; cat "$recordings"/*/recovery.json 2>/dev/null
    echo "--- first korvu"; tail -20 "$work/korvu-1.err"
    echo "--- second korvu"; tail -30 "$work/korvu-2.err" 2>/dev/null
}
recordings="${XDG_DATA_HOME:-$HOME/.local/share}/Korvu/Recordings"
track_block=6400 # both tracks' 100 ms

"$fake" --plain-page --folder "$work/service" >"$work/fake.out" 2>&1 &
fake_pid=$!
pids+=("$fake_pid")
await "listening on" 50 "$work/fake.out" || fail "the fake service did not start"
origin=$(sed -n 's/^listening on //p' "$work/fake.out")
run_korvu() { # log file
    KorvuWebURL="$origin" KorvuAPIURL="$origin" KORVU_LOG_STDERR=1 "$korvu" 2>"$1" &
    korvu_pid=$!
    pids+=("$korvu_pid")
}

run_korvu "$work/korvu-1.err"
await "report capture state=idle" 400 "$work/fake.out" || fail "the workspace page did not load"
xdotool key ctrl+alt+r
# Builtins only while waiting, so that the stop follows the folder's appearance closely.
manifest=
for _ in $(seq 2000); do
    found=("$recordings"/*/recovery.json)
    [ -f "${found[0]}" ] && { manifest=${found[0]}; break; }
    sleep 0.005
done
kill -STOP "$korvu_pid"
[ -n "$manifest" ] || fail "the recording did not start"
folder=$(dirname "$manifest")
tracks=$(stat -c %s "$folder/tracks.pcm" 2>/dev/null || echo 0)
kill -KILL "$korvu_pid"
wait "$korvu_pid" 2>/dev/null
[ "$tracks" -lt "$track_block" ] || fail "the recorder had written $tracks bytes, a whole block"
grep -q '"state":"recording"' "$manifest" || fail "the killed recording is not left \"recording\""

id=$(sed -n 's/.*"recordingId":"\([^"]*\)".*/\1/p' "$manifest")
meeting=$(sed -n 's/.*"meetingId":"\([^"]*\)".*/\1/p' "$manifest")
[ -n "$id" ] && [ -n "$meeting" ] || fail "the manifest names no recording or meeting"
# The call reader's first line, as its store writes it (sorted keys, compact).
line="{\"id\":\"$(cat /proc/sys/kernel/random/uuid)\",\"kind\":\"reader\",\"meetingId\":\"$meeting\",\"page\":\"meet\",\"sequence\":0,\"state\":\"reading\",\"t\":0}"
printf '%s\n' "$line" >"$folder/call-events.jsonl"
chmod 0600 "$folder/call-events.jsonl"

run_korvu "$work/korvu-2.err"
service_meeting="$work/service/meetings/$meeting"
for _ in $(seq 600); do
    grep -q '"stopped": true' "$service_meeting/meeting.json" 2>/dev/null &&
        grep -q '"state":"submitted"' "$manifest" 2>/dev/null && break
    sleep 0.1
done
grep -q '"stopped": true' "$service_meeting/meeting.json" 2>/dev/null ||
    fail "the second start did not stop the meeting"
grep -q '"state":"submitted"' "$manifest" || fail "the recording was not marked submitted"
grep -q '"expectedBytes": 0,' "$service_meeting/meeting.json" ||
    fail "the meeting was not stopped empty"
[ "$(cat "$service_meeting/call-events.ndjson" 2>/dev/null)" = "$line" ] ||
    fail "the call log's line did not arrive once: $(cat "$service_meeting/call-events.ndjson" 2>/dev/null)"
said="recording $id ended before its first block of audio; its meeting is stopped empty"
[ "$(grep -cF "$said" "$work/korvu-2.err")" -eq 1 ] || fail "the log does not say once: $said"
end_korvu "$korvu_pid"

stop "$fake_pid"
[ -f "$work/service/violations.txt" ] || fail "the service did not end in order"
[ -s "$work/service/violations.txt" ] &&
    fail "upload protocol broken: $(cat "$work/service/violations.txt")"
echo "a recording killed after $tracks bytes was finished by the next start: the meeting stopped empty, its call-log line sent once, the folder marked"
