# Shared by the real-desktop test scripts (sourced): stopping children, waiting for a line,
# failing with the script's logs, and the bar's panels on the screen. A script sets `work` (its
# temporary folder), fills `pids` with the children to stop at exit and may define `show_logs`
# for what `fail` prints.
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

# The viewable override-redirect "Korvu" windows on the root (the bar's panels), one
# "x y width height" a line.
panels() {
    for id in $(xwininfo -root -children | awk '/"Korvu": \("korvu" "Korvu"\)/ {print $1}'); do
        xwininfo -id "$id" | awk '
            /Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
            /Width:/ {w=$NF} /Height:/ {h=$NF} /Map State: IsViewable/ {v=1}
            /Override Redirect State: yes/ {o=1}
            END {if (v && o) print x, y, w, h}'
    done
}
