#!/bin/sh
# checkspace.sh ITEMS TEMPFOLDER: before anything is copied, whether the installation's root
# has room for the whole payload, so that a full disk stops the installation with nothing
# changed rather than halfway through.
items=$1
temp=$2
log="$temp/CheckSpace_CheckLog"
root=${QD_ROOT:-/}
printf '%%%%START\n' >"$log" || exit 1

# The nearest folder of the root that exists holds the file system it lands on.
dir=$root
while [ ! -d "$dir" ]; do
    dir=$(dirname -- "$dir")
done
needed=$(du -sk -- "$items/Payload" 2>/dev/null | awk '{ print $1 }')
free=$(df -Pk -- "$dir" 2>/dev/null | awk 'NR == 2 { print $4 }')
if [ -z "$needed" ] || [ -z "$free" ]; then
    printf '%%%%ERRORNAME:keyNoSpaceUnknown\n%%%%ERROR:%s\n' "$dir" >>"$log"
    exit 1
fi
# Each item is copied whole before the old one goes: room for the payload and a margin.
margin=1024
if [ $((needed + margin)) -gt "$free" ]; then
    printf '%%%%ERRORNAME:keyNoSpace\n%%%%ERROR:%s KiB needed, %s KiB free in %s\n' \
        "$((needed + margin))" "$free" "$dir" >>"$log"
    exit 1
fi
printf '%%%%SUCCESS\n' >>"$log"
