#!/bin/sh
# Runs a command with polkit on a private system bus. Started as root inside a private mount
# namespace (unshare -m --propagation private), so that what it mounts is seen by nothing
# else on the machine; pkexec is setuid and ignores DBUS_SYSTEM_BUS_ADDRESS, hence the
# bus's socket sits where the system bus's does, on a tmpfs over /run.
#
#   polkit_bench.sh BENCH_DIR COMMAND [ARGUMENT...]
# BENCH_DIR/actions/*.policy   the polkit actions there are
# BENCH_DIR/rules/*.rules      the polkit rules
# BENCH_DIR/prefs/ (optional)  laid over PREFS_FOLDER (root-owned machine-wide settings)
# The command's exit status is the script's; 90 when the bench cannot be set up.
set -u
bench=$1
shift

fail() {
    echo "polkit_bench: $*" >&2
    exit 90
}

over() { # over FOLDER SOURCE: a root-owned tmpfs at FOLDER holding the files of SOURCE
    mkdir -p "$1" && mount -t tmpfs -o mode=0755 tmpfs "$1" || fail "cannot mount over $1"
    if [ -d "$2" ]; then
        cp "$2"/* "$1"/ 2>/dev/null
        chmod 0644 "$1"/* 2>/dev/null
    fi
    return 0
}

over /run /nonexistent
mkdir -p /run/dbus
over /usr/share/polkit-1/actions "$bench/actions"
over /usr/share/polkit-1/rules.d /nonexistent
over /etc/polkit-1/rules.d "$bench/rules"
if [ -d "$bench/prefs" ] && [ -n "${PREFS_FOLDER:-}" ]; then
    over "$PREFS_FOLDER" "$bench/prefs"
fi

cat >/run/dbus/bench-bus.conf <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file=/run/dbus/bench-bus.conf --nofork --nopidfile >/run/dbus.log 2>&1 &
bus=$!
i=0
until [ -S /run/dbus/system_bus_socket ]; do
    i=$((i + 1))
    [ $i -gt 200 ] && fail "the private system bus did not start"
    sleep 0.01
done
/usr/lib/polkit-1/polkitd --no-debug >/run/polkitd.log 2>&1 &
polkitd=$!
i=0
until dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null |
    grep -q 'boolean true'; do
    i=$((i + 1))
    if [ $i -gt 500 ]; then
        cat /run/polkitd.log >&2
        fail "polkitd did not start on the private bus"
    fi
    sleep 0.01
done

"$@"
status=$?
kill "$polkitd" "$bus" 2>/dev/null
wait "$polkitd" "$bus" 2>/dev/null
exit $status
