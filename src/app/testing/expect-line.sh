#!/bin/sh
# Runs a command and passes when it exits with status 0 and its standard output is exactly
# the expected line. Usage: expect-line.sh <expected line> <command> [arguments...]
expected="$1"
shift
output=$("$@")
status=$?
if [ "$status" -ne 0 ]; then
    echo "exit status $status, output: $output"
    exit 1
fi
if [ "$output" != "$expected" ]; then
    echo "unexpected output: $output"
    exit 1
fi
exit 0
