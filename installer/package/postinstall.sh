#!/bin/sh
# postinstall.sh ITEMS TEMPFOLDER: what an installation does once the files are in place:
# the driver's plug-ins are made to match every device of the installed device database.
temp=$2
log="$temp/PostInstall_CheckLog"
root=${QD_ROOT:-/}
root=${root%/}
printf '%%%%START\n' >"$log" || exit 1
if ! out=$("$root/usr/local/bin/personagen" 2>&1); then
    printf '%%%%ERRORNAME:keyPersonagenFailed\n' >>"$log"
    printf '%s\n' "$out" | sed 's/^/%%ERROR:/' >>"$log"
    exit 1
fi
printf '%%%%SUCCESS\n' >>"$log"
