#!/usr/bin/env bash
# The real application's resident memory once it idles with its workspace page loaded, inside
# scripts/with-desktop --wm and scripts/with-sound-server, with GDK's GL as the desktop gives it
# (Xvfb's is a software rasteriser): at most BOUND MiB, then it ends on SIGTERM with status 0.
#   idle-memory.sh KORVU FAKE_SERVICE BOUND_MIB
set -u
korvu=$1
fake=$2
bound=$3
work=$(mktemp -d)
. "$(dirname "$0")/desktop-script-lib.sh"
show_logs() {
    echo "--- korvu's largest mappings (KiB)"
    awk '/^[0-9a-f]+-/ {name = $6 ? $6 : "[anon]"} /^Rss:/ {rss[name] += $2}
         END {for (n in rss) print rss[n], n}' "$work/smaps" 2>/dev/null | sort -rn | head -15
    echo "--- korvu"; tail -20 "$work/korvu.err"
}

"$fake" --folder "$work/service" >"$work/fake.out" 2>&1 &
pids+=($!)
await "listening on" 50 "$work/fake.out" || fail "the fake service did not start"
origin=$(sed -n 's/^listening on //p' "$work/fake.out")

# The renderer GTK would pick by itself: no choice of the person running the tests.
env -u GSK_RENDERER KorvuWebURL="$origin" KorvuAPIURL="$origin" KORVU_LOG_STDERR=1 \
    "$korvu" 2>"$work/korvu.err" &
pids+=($!)
korvu_pid=$!
await "report capture state=idle" 600 "$work/fake.out" || fail "the workspace page did not load"
# The window's first frames and the page's start-up settle.
sleep 10
kill -0 "$korvu_pid" 2>/dev/null || fail "korvu ended while idle"
rss=$(awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$korvu_pid/status")
cp "/proc/$korvu_pid/smaps" "$work/smaps" 2>/dev/null
[ -n "$rss" ] || fail "no resident size for korvu"
[ "$rss" -le "$bound" ] || fail "korvu idles with $rss MiB resident, more than $bound MiB"
end_korvu "$korvu_pid"
echo "korvu idles with $rss MiB resident (at most $bound MiB)"
