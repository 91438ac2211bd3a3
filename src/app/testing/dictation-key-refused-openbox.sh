#!/usr/bin/env bash
# The default dictation keys under openbox, inside scripts/with-desktop --wm: openbox holds
# Alt+Space for its window menu, so the desktop refuses them to Korvu. In English and in Arabic
# the bar's dictation hint then offers no keys (its bubble is as narrow as the bare label), and
# the workspace page hears "korvu:shortcut-refused" once it has loaded, once. With openbox's
# binding removed the keys are Korvu's: the page hears of no refusal and the same hint, which
# now names them, is more than twice as wide: the width tells the two apart.
#   dictation-key-refused-openbox.sh KORVU FAKE_SERVICE
set -u
korvu=$1
fake=$2
for tool in openbox xdotool xwininfo; do
    command -v "$tool" >/dev/null || { echo "[  SKIPPED ] $tool is not installed"; exit 0; }
done
[ -f /etc/xdg/openbox/rc.xml ] || { echo "[  SKIPPED ] openbox has no rc.xml"; exit 0; }
work=$(mktemp -d)
. "$(dirname "$0")/desktop-script-lib.sh"
show_logs() {
    echo "--- windows"; xwininfo -root -children | grep -i korvu
    echo "--- fake service"; grep -v "^request" "$work/fake.out" | tail -20
    echo "--- korvu"; tail -30 "$work/korvu.err"
}
read -r wx wy ww wh < <(xprop -root _NET_WORKAREA | sed 's/.*= //; s/,//g' | awk '{print $1, $2, $3, $4}')
[ -n "${wh:-}" ] || fail "the window manager publishes no work area"
edge=$((wx + ww - 6))

# A PATCH of the loopback service's settings, through bash's own sockets (no HTTP client needed).
patch_settings() { # origin, JSON
    local port=${1##*:}
    exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
    printf 'PATCH /settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
        "${#2}" "$2" >&3
    local status
    read -r _ status _ <&3
    exec 3<&-
    [ "$status" = 200 ]
}

# Korvu in LANGUAGE against a new loopback service; leaves `korvu_pid` and `fake_pid` running.
launch() {
    "$fake" --plain-page --folder "$work/service-$1-$2" >"$work/fake.out" 2>&1 &
    fake_pid=$!
    pids+=("$fake_pid")
    await "listening on" 50 "$work/fake.out" || fail "the fake service did not start"
    origin=$(sed -n 's/^listening on //p' "$work/fake.out")
    patch_settings "$origin" "{\"barEdge\":\"right\",\"interfaceLanguage\":\"$1\"}" ||
        fail "the service took no settings"
    KorvuWebURL="$origin" KorvuAPIURL="$origin" KORVU_LOG_STDERR=1 "$korvu" 2>"$work/korvu.err" &
    korvu_pid=$!
    pids+=("$korvu_pid")
    await "report loaded" 400 "$work/fake.out" || fail "the workspace page did not load ($1)"
    await "report capture state=idle" 50 "$work/fake.out" || fail "the page got no capture state ($1)"
}

# The width of the dictation button's hint bubble: the card unfolded under the pointer (it may
# already be, for the refusal's notice), the pointer over the dictation button, 54 pixels below
# the card's top (the status, then Dictate, Record, Open); the bubble is the one-line panel
# left of the card.
dictate_hint_width() {
    local card="" cx cy cw hint=""
    for _ in $(seq 50); do
        card=$(panels | awk -v edge="$edge" '$1 + $3 == edge && $4 > 46' | head -n1)
        [ -n "$card" ] && break
        # Folded: the handle, centred on the work area's height.
        xdotool mousemove $((edge - 7)) $((wy + wh / 2))
        sleep 0.1
    done
    [ -n "$card" ] || return 1
    sleep 0.5 # the unfolding's animation ends
    card=$(panels | awk -v edge="$edge" '$1 + $3 == edge && $4 > 46' | head -n1)
    read -r cx cy cw _ <<<"$card"
    xdotool mousemove $((cx + cw / 2)) $((cy + 54))
    for _ in $(seq 50); do
        hint=$(panels | awk -v left="$cx" -v y=$((cy + 54)) \
            '$4 < 40 && $1 + $3 <= left && $2 <= y && $2 + $4 >= y {print $3}' | head -n1)
        [ -n "$hint" ] && break
        sleep 0.1
    done
    [ -n "$hint" ] || return 1
    echo "$hint"
}

refusals() {
    grep -c '^report shortcut-refused "dictation"$' "$work/fake.out"
}

declare -A refused offered
for language in en ar; do
    launch "$language" refused
    grep -q "the system refused the dictation keys Alt + Space" "$work/korvu.err" ||
        fail "openbox did not refuse Alt + Space ($language)"
    await '^report shortcut-refused "dictation"$' 50 "$work/fake.out" ||
        fail "the page did not hear of the refused keys ($language)"
    refused[$language]=$(dictate_hint_width) || fail "no dictation hint ($language, refused)"
    [ "$(refusals)" -eq 1 ] || fail "the page heard of the refusal $(refusals) times ($language)"
    end_korvu "$korvu_pid"
    stop "$fake_pid"
done

# openbox without its Alt+Space binding: the keys are free for Korvu.
mkdir -p "$XDG_CONFIG_HOME/openbox"
sed '/<keybind key="A-space">/,/<\/keybind>/d' /etc/xdg/openbox/rc.xml >"$XDG_CONFIG_HOME/openbox/rc.xml"
openbox --reconfigure || fail "openbox did not take its new configuration"
sleep 0.5
for language in en ar; do
    launch "$language" offered
    offered[$language]=$(dictate_hint_width) || fail "no dictation hint ($language, offered)"
    grep -q "refused the dictation" "$work/korvu.err" && fail "the free keys were refused ($language)"
    [ "$(refusals)" -eq 0 ] || fail "the page heard of a refusal of free keys ($language)"
    end_korvu "$korvu_pid"
    stop "$fake_pid"
done

for language in en ar; do
    [ $((2 * ${refused[$language]})) -lt "${offered[$language]}" ] ||
        fail "$language: the refused keys' hint is ${refused[$language]} pixels wide, the offered one ${offered[$language]}"
done
echo "refused Alt + Space offered by no hint (en ${refused[en]} < ${offered[en]}, ar ${refused[ar]} < ${offered[ar]} pixels) and heard once by the loaded page"
