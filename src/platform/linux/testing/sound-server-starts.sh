#!/usr/bin/env bash
# The private sound server (scripts/with-sound-server) starts at once after one was killed, a
# killed script leaves nothing running and its folder goes with the next run, and it starts on
# a single busy processor. Usage: sound-server-starts.sh <with-sound-server> [pipewire|pulseaudio...]
set -uo pipefail
script=$1
shift
servers=("$@")
[ ${#servers[@]} -gt 0 ] || servers=(pipewire pulseaudio)

# The runs' folders in a place of this test's own, so that only they are looked at.
export TMPDIR
TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/korvu-sound-starts.XXXXXX")
busy=
cleanup() {
  [ -z "$busy" ] || { kill "$busy" 2>/dev/null; wait "$busy" 2>/dev/null; }
  rm -rf "$TMPDIR"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A server that serves its sinks and defaults.
serves='pactl info | grep -q "Default Sink: call_sink" &&
  pactl info | grep -q "Default Source: virtual_mic" &&
  pactl list short sinks | grep -q mic_sink'

# Whether a process that is not a zombie carries the marker of the run in FOLDER; with
# --servers, one of the servers.
runs_left() {
  local only= dir name state stat
  [ "$1" = --servers ] && { only=1; shift; }
  for dir in /proc/[0-9]*; do
    if { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "KORVU_SOUND_SERVER_RUN=$1"; then
      { read -r stat <"$dir/stat" && read -r name <"$dir/comm"; } 2>/dev/null || continue
      stat=${stat##*) }
      state=${stat%% *}
      [ "$state" = Z ] && continue
      [ -z "$only" ] && return 0
      case "$name" in dbus-daemon | pipewire* | wireplumber | pulseaudio) return 0 ;; esac
    fi
  done
  return 1
}

for server in "${servers[@]}"; do
  # Killed mid-use, the serving process alone and then every server of the run; the next
  # start follows at once.
  for victims in serving all; do
    if [ "$victims" = serving ]; then
      kill_them='kill -KILL "$KORVU_SOUND_SERVER_PID"'
    else
      kill_them='kill -KILL $(ps -o pid= --ppid "$PPID" | grep -vxw "$$")'
    fi
    "$script" --server="$server" -- sh -c "$kill_them; sleep 0.2" >/dev/null 2>&1
    "$script" --server="$server" -- sh -c "$serves" ||
      fail "$server did not start after $victims of its servers were killed"
  done

  # The script killed while it starts its servers and once they serve.
  for moment in 0.1 0.3 1.5; do
    "$script" --server="$server" -- sleep 60 >/dev/null 2>&1 &
    pid=$!
    sleep "$moment"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    folders=("$TMPDIR"/korvu-sound.*)
    [ -d "${folders[0]}" ] || { fail "$server killed at ${moment} s: no folder to look at"; continue; }
    # Ended servers go at once; allow the kernel a moment to deliver the signal.
    for _ in $(seq 50); do
      runs_left --servers "${folders[0]}" || break
      sleep 0.02
    done
    runs_left --servers "${folders[0]}" &&
      fail "$server killed at ${moment} s left its servers running"
    "$script" --server="$server" -- sh -c "$serves" ||
      fail "$server did not start after a run killed at ${moment} s"
    # What COMMAND was (`sleep 60`) and the folder go with the next run.
    runs_left "${folders[0]}" && fail "$server killed at ${moment} s: the next run left its command"
    [ -e "${folders[0]}" ] && fail "$server killed at ${moment} s: the next run left its folder"
  done

  # One processor, shared with a busy loop.
  cpus=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)
  cpu=${cpus##*[-,]}
  taskset -c "$cpu" bash -c 'while :; do :; done' &
  busy=$!
  for run in 1 2 3; do
    taskset -c "$cpu" "$script" --server="$server" -- sh -c "$serves" ||
      fail "$server did not start on one busy processor (run $run)"
  done
  kill "$busy"
  wait "$busy" 2>/dev/null
  busy=
done

leftovers=("$TMPDIR"/*)
[ -e "${leftovers[0]}" ] && fail "folders left: ${leftovers[*]}"
[ "$failures" -eq 0 ] || exit 1
echo "sound server starts ok"
