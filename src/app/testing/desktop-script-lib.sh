# Shared by the real-desktop test scripts (sourced): stopping children, waiting for a line, and
# failing with the script's logs. A script sets `work` (its temporary folder), fills `pids` with
# the children to stop at exit and may define `show_logs` for what `fail` prints.
pids=()

# TERM, up to five seconds to end, then KILL.
stop() {
    kill -TERM "$1" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

cleanup() {
    for pid in "${pids[@]}" $(declare -F live_pids >/dev/null && live_pids); do
        [ -n "$pid" ] && stop "$pid"
    done
    [ -n "${work:-}" ] && rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $1"
    declare -F show_logs >/dev/null && show_logs
    exit 1
}

# Waits up to $2 tenths of a second for the pattern $1 in file $3.
await() {
    for _ in $(seq "$2"); do
        grep -q -- "$1" "$3" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# Ends korvu (PID $1) by SIGTERM: it must be gone within 20 seconds with status 0.
end_korvu() {
    kill -TERM "$1"
    for _ in $(seq 200); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$1" 2>/dev/null && { kill -KILL "$1"; fail "korvu did not end on SIGTERM"; }
    wait "$1"
    local status=$?
    [ "$status" -eq 0 ] || fail "korvu ended with status $status"
}
