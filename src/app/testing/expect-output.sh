#!/bin/bash
# Runs a command and passes when it exits with the expected status and its whole standard
# output matches the extended regular expression (anchored at both ends; the output's last line
# feed is dropped). Usage: expect-output.sh <status> <regex> <command> [arguments...]
status="$1"
pattern="$2"
shift 2
output=$("$@")
got=$?
if [ "$got" -ne "$status" ]; then
    echo "exit status $got (expected $status), output: $output"
    exit 1
fi
if ! [[ "$output" =~ ^${pattern}$ ]]; then
    echo "unexpected output: $output"
    exit 1
fi
exit 0
