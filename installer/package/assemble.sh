#!/bin/sh
# assemble.sh OUT STAGE PROGRAM RESOURCES PACKAGE GENERATED ITEM...
# (RESOURCES: the staged installer's own resources: texts, copy script, bullet pictures.)
# Puts together the suite's installer bundle OUT: the installer program, its own resources,
# the property file, the package's texts and scripts, and the payload: every ITEM (one of the
# system's absolute paths) of the staged tree, without debug files, and the uninstaller.
# The payload is hard-linked from the stage where it can be (the copy script copies), so
# assembling costs next to nothing.
set -eu
out=$1 stage=$2 program=$3 resources=$4 package=$5 generated=$6
shift 6

link_tree() { # SOURCE TARGET
    mkdir -p -- "$(dirname -- "$2")"
    cp -al -- "$1" "$2" 2>/dev/null || { rm -rf -- "$2"; cp -a -- "$1" "$2"; }
    find "$2" -name .debug -prune -exec rm -rf {} +
}

installer_bundle() { # FOLDER PROPERTYFILE INFOPLIST STRINGS
    mkdir -p -- "$1/Contents/MacOS" "$1/Contents/Resources/English.lproj" \
        "$1/Contents/Resources/Installer Items"
    cp -f -- "$3" "$1/Contents/Info.plist"
    ln -f -- "$program" "$1/Contents/MacOS/TavrenholmInstaller" 2>/dev/null ||
        cp -f -- "$program" "$1/Contents/MacOS/TavrenholmInstaller"
    cp -f -- "$2" "$1/Contents/Resources/TVXInstaller.plist"
    cp -R -- "$resources/." "$1/Contents/Resources/"
    cp -f -- "$4" "$1/Contents/Resources/English.lproj/InfoPlist.strings"
}

rm -rf -- "$out.new"
installer_bundle "$out.new" "$generated/TVXInstaller.plist" "$generated/Installer-Info.plist" \
    "$package/InfoPlist.strings"
items="$out.new/Contents/Resources/Installer Items"
cp -f -- "$package/ReadMe.txt" "$package/License.txt" "$out.new/Contents/Resources/"
cp -f -- "$package/checkspace.sh" "$package/postinstall.sh" "$items/"
mkdir -p -- "$items/Helpers"
cp -f -- "$generated/TVXInfo.plist" "$items/Helpers/TVXInfo.plist"

for item in "$@"; do
    link_tree "$stage$item" "$items/Payload$item"
done

uninstaller="$items/Payload/Applications/Utilities/Quilldeck Uninstaller.app"
installer_bundle "$uninstaller" "$generated/Uninstaller-TVXInstaller.plist" \
    "$generated/Uninstaller-Info.plist" "$package/UninstallerInfoPlist.strings"
cp -f -- "$package/uninstall.sh" "$uninstaller/Contents/Resources/Installer Items/"

rm -rf -- "$out"
mv -- "$out.new" "$out"
