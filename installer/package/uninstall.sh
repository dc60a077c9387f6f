#!/bin/sh
# uninstall.sh TEMPFOLDER: removes what the installer put below the installation's root
# ($QD_ROOT, else /), as its receipt lists it: every item, then the folders it made (inner
# ones first), then the receipt itself. Anything else is left alone.
temp=$1
log="$temp/Uninstall_CheckLog"
root=${QD_ROOT:-/}
root=${root%/}
receipt="$root/Library/Receipts/TavrenholmInstaller/InstalledFiles"
printf '%%%%START\n' >"$log" || exit 1

fail() {
    printf '%%%%ERRORNAME:%s\n%%%%ERROR:%s\n' "$1" "$2" >>"$log"
    exit 1
}

[ -f "$receipt" ] || fail keyNothingInstalled "$receipt"

# Only system paths without "." or ".." parts: a damaged receipt removes nothing outside.
checked=$(mktemp -- "$temp/receipt-XXXXXX") || fail keyUninstallFailed "$temp"
while IFS= read -r line; do
    path=${line#* }
    case "$line" in
    "item /"* | "dir /"*) ;;
    *) fail keyReceiptDamaged "$line" ;;
    esac
    case "$path/" in
    */../* | */./* | *//*) fail keyReceiptDamaged "$line" ;;
    esac
    printf '%s\n' "$line" >>"$checked"
done <"$receipt"

grep '^item ' "$checked" | sed 's/^item //' | while IFS= read -r path; do
    rm -rf -- "$root$path" || exit 1
done || fail keyUninstallFailed "$receipt"
rm -f -- "$receipt"
grep '^dir ' "$checked" | sed 's/^dir //' | sort -r | while IFS= read -r path; do
    rmdir -- "$root$path" 2>/dev/null || true
done
printf '%%%%SUCCESS\n' >>"$log"
