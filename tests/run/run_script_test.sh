#!/bin/sh
# `make run` as a user starts it, without a display of their own: the preferences window and
# the agent share the virtual display, so that the agent's menus and alerts can be seen.
#
#   run_script_test.sh SOURCE_DIR BUILD_DIR
set -eu
SOURCE="$1"
BUILD="$2"
if ! command -v Xvfb >/dev/null 2>&1 || ! command -v setsid >/dev/null 2>&1; then
    echo "no Xvfb or setsid here"
    exit 77
fi
SCRATCH="$(mktemp -d /tmp/qd-run-test.XXXXXX)"
export QD_RUN_HOME="$SCRATCH/home" QD_RUN_LOGS="$SCRATCH/logs"
export QD_RUN_DRIVER_SOCKET="$SCRATCH/driver.socket"
# A session of its own, so that the whole demo is stopped through its process group; setsid
# forks when it must, and waits for the script.
env -u DISPLAY setsid -w "$SOURCE/scripts/run" "$BUILD" >"$SCRATCH/run.out" 2>&1 &
SETSID=$!
RUN=""
finish() {
    if [ -n "$RUN" ]; then
        kill -TERM "-$RUN" 2>/dev/null || true
        # The script stops the driver last, through its socket in the scratch folder.
        for _ in $(seq 1 100); do
            [ -z "$(ps -o pid= -s "$RUN")" ] && break
            sleep 0.1
        done
    fi
    wait "$SETSID" 2>/dev/null || true
    rm -rf "$SCRATCH"
}
trap finish EXIT
for _ in $(seq 1 20); do
    RUN="$(ps -o sid= -p "$SETSID" | tr -d ' ')"
    [ "$RUN" != "$(ps -o sid= -p $$ | tr -d ' ')" ] && break
    RUN="$(ps -o pid= --ppid "$SETSID" | tr -d ' ')"
    [ -n "$RUN" ] && break
    sleep 0.1
done

for _ in $(seq 1 120); do
    grep -q 'Press Ctrl-C' "$SCRATCH/run.out" && break
    sleep 0.25
done
if ! grep -q 'Press Ctrl-C' "$SCRATCH/run.out"; then
    echo "scripts/run did not come up:"
    cat "$SCRATCH/run.out"
    exit 1
fi
WINDOW="$(sed -n 's/.*on a virtual display (\(:[0-9]*\), Xvfb).*/\1/p' "$SCRATCH/run.out")"
BUS="$(sed -n 's/.*on a private session bus (\(.*\))$/\1/p' "$SCRATCH/run.out")"
if [ -z "$WINDOW" ] || [ -z "$BUS" ]; then
    echo "no virtual display or session bus named:"
    cat "$SCRATCH/run.out"
    exit 1
fi
AGENT="$(DBUS_SESSION_BUS_ADDRESS="$BUS" "$BUILD/stage/usr/local/bin/qdsessionctl" list |
    awk '/ TQTX / { for (i = 1; i < NF; ++i) if ($i == "pid") print $(i + 1) }')"
if [ -z "$AGENT" ]; then
    echo "the agent is not in the session"
    exit 1
fi
ENVIRONMENT="$(tr '\0' '\n' <"/proc/$AGENT/environ")"
if ! printf '%s\n' "$ENVIRONMENT" | grep -qx "DISPLAY=$WINDOW"; then
    echo "the agent does not run on the window's display $WINDOW:"
    printf '%s\n' "$ENVIRONMENT" | grep -E '^(DISPLAY|QT_QPA_PLATFORM)=' || echo "(no DISPLAY)"
    exit 1
fi
if printf '%s\n' "$ENVIRONMENT" | grep -qx 'QT_QPA_PLATFORM=offscreen'; then
    echo "the agent runs on Qt's offscreen platform"
    exit 1
fi
echo "the agent runs on $WINDOW"
