#!/bin/sh
# The installer's copy script: installFiles.sh SOURCE DESTINATION TEMPFOLDER CHECKLOG
#
# Copies one bundle (or file, or link) to DESTINATION, one of the system's absolute paths,
# below the installation's root ($QD_ROOT, else /). The copy is made beside the destination
# under a temporary name and renamed into place only when it is whole, so a failed copy never
# leaves half a bundle and what was installed before stays as it was. What it installs and
# the folders it has to make are written to the receipt, which the uninstaller reads.
# The outcome goes to TEMPFOLDER/CHECKLOG: "%%START", then "%%SUCCESS" or
# "%%ERRORNAME:<key>" with "%%ERROR:<text>" lines.

source=$1
destination=$2
temp=$3
log=$4
root=${QD_ROOT:-/}
root=${root%/}
receipts="$root/Library/Receipts/TavrenholmInstaller"
receipt="$receipts/InstalledFiles"

[ -n "$temp" ] && [ -n "$log" ] || { echo "installFiles.sh: no check log named" >&2; exit 2; }
checklog="$temp/$log"
printf '%%%%START\n' >"$checklog" || exit 1

fail() {
    printf '%%%%ERRORNAME:%s\n' "$1" >>"$checklog"
    shift
    for line in "$@"; do
        printf '%%%%ERROR:%s\n' "$line" >>"$checklog"
    done
    exit 1
}

[ -n "$destination" ] || fail keyCopyNoDestination "$source"
case "$destination" in
/*) ;;
*) fail keyCopyBadDestination "$destination" ;;
esac
case "/$destination/" in
*/../* | */./*) fail keyCopyBadDestination "$destination" ;;
esac
[ -e "$source" ] || [ -L "$source" ] || fail keyCopyNoSource "$source"

target="$root$destination"
folder=$(dirname -- "$target")
name=$(basename -- "$target")

# The folders below the root that are not there yet, outermost first, as system paths.
missing_folders() {
    dir=$1
    list=""
    while [ ! -d "$dir" ] && [ "$dir" != "$root" ] && [ "$dir" != "/" ]; do
        list="dir ${dir#"$root"}
$list"
        dir=$(dirname -- "$dir")
    done
    printf '%s' "$list"
}
made=$({ missing_folders "$folder"; missing_folders "$receipts"; } | awk '!seen[$0]++')
staging=""
# A run that does not get through leaves nothing of its own behind.
undo() {
    [ -z "$staging" ] || rm -rf -- "$staging"
    rm -f -- "$receipt.new"
    [ -z "$made" ] || printf '%s\n' "$made" | sort -r | while IFS= read -r line; do
        rmdir -- "$root${line#dir }" 2>/dev/null
    done
}
trap undo EXIT
mkdir -p -- "$folder" "$receipts" 2>"$temp/installFiles.err" || fail keyCopyFailed "$(cat "$temp/installFiles.err")"

staging=$(mktemp -d -- "$folder/.$name.installing-XXXXXX" 2>"$temp/installFiles.err") ||
    fail keyCopyFailed "$(cat "$temp/installFiles.err")"
if ! cp -pPR -- "$source" "$staging/$name" 2>"$temp/installFiles.err"; then
    reason=$(cat "$temp/installFiles.err")
    case "$reason" in
    *"No space left"* | *"Disk quota"*) fail keyCopyNoSpace "$reason" ;;
    esac
    fail keyCopyFailed "$reason"
fi
# Whole on disk before it replaces anything.
sync -f -- "$staging/$name" 2>/dev/null || sync

# The receipt lists what the installer put there: the folders it made, then the item; an
# item installed before is listed once.
{
    [ ! -f "$receipt" ] || cat -- "$receipt"
    [ -z "$made" ] || printf '%s\n' "$made"
    grep -qxF "item $destination" "$receipt" 2>/dev/null || printf 'item %s\n' "$destination"
} >"$receipt.new" 2>"$temp/installFiles.err" || fail keyCopyNoSpace "$(cat "$temp/installFiles.err")"

# The old item moves aside, the new one takes its name, the old one goes.
if [ -e "$target" ] || [ -L "$target" ]; then
    mv -f -- "$target" "$staging/old" 2>"$temp/installFiles.err" || fail keyCopyFailed "$(cat "$temp/installFiles.err")"
fi
if ! mv -f -- "$staging/$name" "$target" 2>"$temp/installFiles.err"; then
    reason=$(cat "$temp/installFiles.err")
    [ ! -e "$staging/old" ] || mv -f -- "$staging/old" "$target"
    fail keyCopyFailed "$reason"
fi
mv -f -- "$receipt.new" "$receipt" || fail keyCopyFailed "$receipt"
rm -rf -- "$staging"
trap - EXIT
printf '%%%%SUCCESS\n' >>"$checklog"
exit 0
