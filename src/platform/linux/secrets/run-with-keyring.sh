#!/usr/bin/env bash
# Runs a test program twice: once with no session bus at all (the secret store must fail, never
# fall back), and once inside a private session bus with a fresh, unlocked GNOME keyring in a
# throw-away home. Without dbus-run-session or gnome-keyring-daemon the second run is skipped
# by the test itself.
set -euo pipefail
test_program="$1"
shift

env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY KORVU_NO_SESSION_BUS=1 \
  XDG_RUNTIME_DIR=/nonexistent "$test_program" --gtest_filter='LinuxSecretStore.FailsWhenNoSecretServiceAnswers' "$@"

if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  exec "$test_program" --gtest_filter='LinuxSecretStore.RoundTripsThroughThePrivateKeyring' "$@"
fi

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- bash -c '
  # The daemon reads the new login keyring password from standard input.
  printf "test-only" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  daemon=$!
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; then
      break
    fi
    sleep 0.05
  done
  status=0
  KORVU_PRIVATE_KEYRING=1 "$@" || status=$?
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  exit $status
' keyring "$test_program" --gtest_filter='LinuxSecretStore.RoundTripsThroughThePrivateKeyring' "$@"
