#!/usr/bin/env bash
# Starts the Standalone app under Xvfb and checks it is still running, window
# up, a few seconds later (timeout's exit code 124 means we had to stop it).
set -u
app=$1
timeout -s TERM 6 xvfb-run -a "$app" > /dev/null 2>&1
status=$?
if [ "$status" -eq 124 ]; then
    echo "the Standalone app ran until stopped"
    exit 0
fi
echo "the Standalone app exited on its own with status $status"
exit 1
