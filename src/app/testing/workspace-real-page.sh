#!/usr/bin/env bash
# The real application with its GTK window and WebKit page against the loopback fake service,
# inside scripts/with-desktop (an X server and a private session bus) with an unlocked private
# keyring for the session cookie:
#   run 1: the workspace page loads; its script posts "system-status" and receives the answer;
#          a cross-origin iframe's post and a post from a page of another origin are refused;
#          a navigation to another origin is refused; the page's session cookie is adopted into
#          the secret store; a snapshot of the screen is written.
#   run 2: the service is down: the offline page shows; the service comes back on the same
#          port and the 12-second retry loads the workspace, whose request carries the session
#          cookie that the restart put back into WebKit from the secret store.
#   workspace-real-page.sh KORVU FAKE_SERVICE SNAPSHOT_DIR
set -u
korvu=$1
fake=$2
shots=$3
mkdir -p "$shots"
work=$(mktemp -d)
fake_pid=""
korvu_pid=""
keyring_pid=""
. "$(dirname "$0")/desktop-script-lib.sh"
live_pids() { echo $korvu_pid $fake_pid $keyring_pid; }
show_logs() {
    echo "--- fake service"; cat "$work"/fake*.out 2>/dev/null
    echo "--- korvu"; cat "$work"/korvu*.err 2>/dev/null | tail -60
}

# The secret store: a fresh keyring, unlocked, on the private session bus.
if ! command -v gnome-keyring-daemon >/dev/null; then
    echo "[  SKIPPED ] no gnome-keyring-daemon"
    exit 0
fi
printf "test-only" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$work/keyring.out" 2>&1 &
keyring_pid=$!
keyring_ready=0
for _ in $(seq 200); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q true; then
        keyring_ready=1
        break
    fi
    sleep 0.05
done
# Without it the secret store would wait on the keyring's own prompt.
[ "$keyring_ready" -eq 1 ] || fail "the private keyring did not start"

start_fake() { # $1: output file, $2: port (optional)
    if [ -n "${2:-}" ]; then set -- "$1" --port "$2"; else set -- "$1"; fi
    "$fake" --bridge-test-page --folder "$work/service" "${@:2}" >"$1" 2>&1 &
    fake_pid=$!
    await "listening on" 50 "$1" || fail "the fake service did not start"
}
start_korvu() { # $1: stderr file
    KorvuWebURL="$origin" KorvuAPIURL="$origin" KORVU_LOG_STDERR=1 "$korvu" 2>"$1" &
    korvu_pid=$!
}
stop_korvu() {
    end_korvu "$korvu_pid"
    korvu_pid=""
}

# ---- run 1
start_fake "$work/fake1.out"
origin=$(sed -n 's/^listening on //p' "$work/fake1.out")
port=${origin##*:}
start_korvu "$work/korvu1.err"
f="$work/fake1.out"
await "report after-own-post" 400 "$f" || fail "the page did not load or did not post"
grep -q "report loaded" "$f" || fail "no load report"
grep -q "report after-own-post events=1" "$f" || fail "the system-status answer did not reach the page"
grep -q "report system-event 1 keys=audio,permissions" "$f" || fail "the system-status event is not the expected one"
await "report after-frame-post" 100 "$f" || fail "the iframe did not post"
import -window root "$shots/workspace.png" 2>/dev/null || xwd -root -silent >"$shots/workspace.xwd"
grep -q "report after-frame-post events=1" "$f" || fail "the iframe's message was trusted"
await "report after-navigation-attempt" 50 "$f" || fail "no navigation attempt"
grep -q "report after-navigation-attempt at=$origin/local" "$f" || fail "the page left for another origin"
grep -q "request GET /elsewhere" "$f" && fail "a navigation to another origin reached the network"
await "report other-origin" 100 "$f" || fail "the page of another origin did not report"
grep -q "report other-origin events=0" "$f" || fail "a message from another origin was trusted"
await "the workspace is" 10 "$work/korvu1.err" || fail "no launch line"
stop_korvu
stop "$fake_pid"; fake_pid=""

# ---- run 2: no service, then the service back on the same port
start_korvu "$work/korvu2.err"
await "the workspace did not load: URLLoading -1004" 400 "$work/korvu2.err" ||
    fail "the offline page was not shown without a service"
sleep 1
import -window root "$shots/offline.png" 2>/dev/null || true
start_fake "$work/fake2.out" "$port"
f="$work/fake2.out"
await "request GET /local" 250 "$f" || fail "the retry did not load the workspace"
grep -q "request GET /local cookie=.*korvu_session_token=test-session-1" "$f" ||
    fail "the session cookie did not come back into the web view after the restart"
await "report after-own-post events=1" 300 "$f" || fail "the page did not work after the retry"
stop_korvu
echo "workspace page: loaded, bridged, trusted only its own frame and origin, kept its session; snapshots in $shots"
