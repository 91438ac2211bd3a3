#!/usr/bin/env bash
# "korvu:" links over the session bus, inside scripts/with-desktop: the installed entry is named
# after the application id and D-Bus activatable; a running instance takes
# org.freedesktop.Application's Open as a link (the sign-in hand-over asks the service to verify
# the token); with none running, a bus reading the installed service file starts the program and
# hands the link over. With no browser sign-in under way, the hand-over refuses the token (its
# log line shows the link arrived as one). On the way the token is on no process's command line
# but the caller's.
#   links-over-bus.sh BUILD_DIR FAKE_SERVICE
set -u
build=$1
fake=$2
command -v gdbus >/dev/null || { echo "[  SKIPPED ] gdbus is not installed"; exit 0; }
work=$(mktemp -d)
. "$(dirname "$0")/desktop-script-lib.sh"
show_logs() {
    echo "--- fake"; tail -20 "$work/fake.out"
    echo "--- call"; cat "$work/call.out" 2>/dev/null
    echo "--- korvu"; tail -40 "$work/korvu.err" 2>/dev/null
    echo "--- started by the bus"; tail -40 "$work/bus.err" 2>/dev/null
}

cmake --install "$build" --prefix "$work/prefix" >"$work/install.out" 2>&1 ||
    { cat "$work/install.out"; fail "cmake --install failed"; }
share="$work/prefix/share"
entry="$share/applications/example.korvu.desktop"
[ -f "$entry" ] || fail "no desktop entry named after the application id"
grep -qx "DBusActivatable=true" "$entry" || fail "the entry is not D-Bus activatable"
grep -qx "Exec=korvu %u" "$entry" || fail "the entry lost its command-line fallback"
service="$share/dbus-1/services/example.korvu.service"
grep -qx "Name=example.korvu" "$service" || fail "the service file names another application"
grep -qx "Exec=$work/prefix/bin/korvu" "$service" ||
    fail "the service file does not start the installed program: $(cat "$service")"

"$fake" --plain-page --folder "$work/service" >"$work/fake.out" 2>&1 &
pids+=($!)
await "listening on" 50 "$work/fake.out" || fail "the fake service did not start"
origin=$(sed -n 's/^listening on //p' "$work/fake.out")
token="bus-token-$RANDOM$RANDOM$RANDOM"
handed="sign-in callback refused: no browser sign-in is pending"

# The caller's own command line holds the link; it has returned once the app answered.
open_link() {
    gdbus call --session --timeout 60 --dest example.korvu --object-path /example/korvu \
        --method org.freedesktop.Application.Open "['korvu://auth?token=$token']" "{}" \
        >"$work/call.out" 2>&1
}
token_on_a_command_line() {
    for f in /proc/[0-9]*/cmdline; do
        tr '\0' ' ' <"$f" 2>/dev/null | grep -q -- "$token" && { echo "${f%/cmdline}"; return 0; }
    done
    return 1
}

# A running instance takes the link from the bus.
KorvuWebURL="$origin" KorvuAPIURL="$origin" KORVU_LOG_STDERR=1 \
    "$work/prefix/bin/korvu" 2>"$work/korvu.err" &
korvu=$!
pids+=($korvu)
on_bus=""
for _ in $(seq 200); do
    gdbus introspect --session --dest example.korvu --object-path /example/korvu 2>/dev/null |
        grep -q "interface org.freedesktop.Application" && { on_bus=1; break; }
    sleep 0.1
done
[ -n "$on_bus" ] || fail "the running instance serves no org.freedesktop.Application"
grep -q -- "$handed" "$work/korvu.err" && fail "a link was handled before any was opened"
open_link || fail "Open was not answered"
await "$handed" 200 "$work/korvu.err" || fail "the link did not reach the sign-in"
if where=$(token_on_a_command_line); then fail "the token is on the command line of $where"; fi
end_korvu "$korvu"

# None running: the bus starts the program from the installed service file.
bus="unix:path=$work/bus.socket"
XDG_DATA_DIRS="$share:${XDG_DATA_DIRS:-/usr/share}" DBUS_SESSION_BUS_ADDRESS="$bus" \
    KorvuWebURL="$origin" KorvuAPIURL="$origin" KORVU_LOG_STDERR=1 \
    dbus-daemon --session --nofork --nopidfile --address="$bus" 2>"$work/bus.err" &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="$bus"
for _ in $(seq 50); do [ -S "$work/bus.socket" ] && break; sleep 0.1; done
live_pids() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.GetConnectionUnixProcessID example.korvu 2>/dev/null |
        sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}
open_link || fail "the bus did not start Korvu for the link: $(cat "$work/call.out")"
await "$handed" 300 "$work/bus.err" || fail "the link did not reach the started instance's sign-in"
started=$(live_pids)
[ -n "$started" ] || fail "no process answers for example.korvu"
[ "$(tr '\0' ' ' <"/proc/$started/cmdline")" = "$work/prefix/bin/korvu " ] ||
    fail "the bus started $(tr '\0' ' ' <"/proc/$started/cmdline")"
if where=$(token_on_a_command_line); then fail "the token is on the command line of $where"; fi
echo "links reach Korvu over the session bus"
