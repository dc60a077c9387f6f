#!/bin/bash
# Checks of the installation: the Debian packages, what they hold, and what the system makes
# of their files. The packages are built once ("build"); every other check reads them.
#
#   check_installation.sh <check> <build dir> <work dir>
#
# Checks: build contents entries unit udev install lintian completion menu-entry
set -euo pipefail

CHECK="$1"
BUILD="$(cd "$2" && pwd)"
WORK="$3"
HERE="$(cd "$(dirname "$0")" && pwd)"
STAGE="$BUILD/stage"
PACKAGES="$WORK/packages"
UNPACKED="$WORK/unpacked"
TREE=usr/lib/quilldeck

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

deb_of() {
    local deb
    deb="$(ls "$PACKAGES"/"$1"_*.deb 2>/dev/null | head -n 1)"
    [ -n "$deb" ] || fail "no package $1 in $PACKAGES (did packaging_build run?)"
    echo "$deb"
}

version() {
    sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD/CPackConfig.cmake"
}

case "$CHECK" in
build)
    rm -rf "$WORK"
    mkdir -p "$PACKAGES" "$UNPACKED"
    (cd "$BUILD" && cpack -G DEB -B "$PACKAGES" >"$WORK/cpack.log" 2>&1) ||
        { cat "$WORK/cpack.log" >&2; fail "cpack"; }
    for package in quilldeck-driver quilldeck; do
        dpkg-deb -x "$(deb_of $package)" "$UNPACKED"
    done
    ls -l "$PACKAGES"/*.deb
    ;;

contents)
    # Every listed entry is in its package with its type and mode; no file is in both
    # packages, nothing is outside the installation's places, no debug files, all root's.
    status=0
    declare -A owner
    # "<mode> <owner> <path>[ -> <target>]" per entry: paths hold spaces.
    for package in quilldeck-driver quilldeck; do
        dpkg-deb -c "$(deb_of $package)" |
            awk '{ line = $0; for (i = 0; i < 5; i++) sub(/^[^ ]+ +/, "", line); sub(/^\./, "", line); print $1, $2, line }' \
                >"$WORK/$package.contents"
        while read -r mode ids path; do
            [ "$ids" = "root/root" ] || { echo "$package: $path is owned by $ids"; status=1; }
            case "$mode" in d*) continue ;; esac
            path="${path%% -> *}"
            if [ -n "${owner[$path]-}" ]; then
                echo "$path is in $package and ${owner[$path]}"
                status=1
            fi
            owner[$path]=$package
            case "$path" in
                */.debug/*) echo "$package: debug file $path"; status=1 ;;
                /$TREE/* | /usr/bin/* | /usr/lib/modules-load.d/* | /lib/systemd/system/* | \
                    /lib/udev/rules.d/* | /etc/xdg/autostart/* | /usr/share/applications/* | \
                    /usr/share/icons/hicolor/* | /usr/share/dbus-1/services/* | \
                    /usr/share/polkit-1/actions/* | /usr/share/X11/xorg.conf.d/* | \
                    /usr/share/man/man[18]/* | /usr/share/doc/"$package"/* | \
                    /usr/share/bash-completion/completions/*) ;;
                *) echo "$package: $path is outside the installation's places"; status=1 ;;
            esac
        done <"$WORK/$package.contents"
    done
    # The listed entries, with their modes; links with their targets.
    while IFS='|' read -r package mode path; do
        case "$package" in '#'* | '') continue ;; esac
        entry="$(awk -v p="$path" '{ m = $1; $1 = ""; $2 = ""; sub(/^  /, ""); if ($0 == p) { print m; exit } }' \
            "$WORK/$package.contents")"
        if [ -z "$entry" ]; then
            echo "$package: $path is missing"
            status=1
        elif [ "$entry" != "$mode" ]; then
            echo "$package: $path is $entry, not $mode"
            status=1
        fi
    done <"$HERE/expected-contents.txt"

    # Control fields.
    v="$(version)-1"
    field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }
    expect_field() {
        local package="$1" name="$2" pattern="$3" value
        value="$(field "$package" "$name")"
        [[ "$value" =~ $pattern ]] || { echo "$package: $name is '$value'"; status=1; }
    }
    expect_field quilldeck-driver Package '^quilldeck-driver$'
    expect_field quilldeck Package '^quilldeck$'
    for package in quilldeck-driver quilldeck; do
        expect_field $package Version "^${v//./\\.}\$"
        expect_field $package Architecture '^amd64|arm64|i386|armhf$'
        expect_field $package Maintainer '^[^<]+ <[^@> ]+@[^> ]+>$'
        expect_field $package Description '^[a-z].{10,79}'
        # What dpkg-shlibdeps found in the programs.
        expect_field $package Depends 'libc6 \(>= [0-9.]+\)'
        expect_field $package Depends 'libplist3 \(>= [0-9.]+\)'
    done
    expect_field quilldeck Depends "(^|, )quilldeck-driver \\(= ${v//./\\.}\\)(,|$)"
    expect_field quilldeck Depends 'libqt6widgets6 \(>= [0-9.]+\)'
    expect_field quilldeck Depends 'qt6-image-formats-plugins'
    expect_field quilldeck Depends 'default-dbus-session-bus \| dbus-session-bus'
    # Maintainer scripts go through deb-systemd-helper and deb-systemd-invoke.
    mkdir -p "$WORK/control"
    for package in quilldeck-driver quilldeck; do
        dpkg-deb -e "$(deb_of $package)" "$WORK/control/$package"
    done
    c="$WORK/control/quilldeck-driver"
    for script in postinst prerm postrm; do
        [ "$(stat -c %a "$c/$script")" = 755 ] || { echo "driver $script is not 0755"; status=1; }
        sh -n "$c/$script" || status=1
    done
    grep -q "deb-systemd-helper enable 'quilldeck-driver.service'" "$c/postinst" || { echo "postinst enables nothing"; status=1; }
    grep -q "deb-systemd-invoke restart 'quilldeck-driver.service'" "$c/postinst" || { echo "postinst starts nothing"; status=1; }
    grep -q "deb-systemd-invoke stop 'quilldeck-driver.service'" "$c/prerm" || { echo "prerm stops nothing"; status=1; }
    grep -q "deb-systemd-helper purge 'quilldeck-driver.service'" "$c/postrm" || { echo "postrm purges nothing"; status=1; }
    if grep -n "systemctl" "$c"/postinst "$c"/prerm "$c"/postrm | grep -v "systemctl --system daemon-reload"; then
        echo "a maintainer script calls systemctl for more than a reload"
        status=1
    fi
    [ "$(cat "$WORK/control/quilldeck/conffiles")" = "/etc/xdg/autostart/quilldeck-agent.desktop" ] ||
        { echo "quilldeck's conffiles: $(cat "$WORK/control/quilldeck/conffiles")"; status=1; }
    [ "$status" -eq 0 ] || fail "package contents"
    echo "contents and control fields as listed"
    ;;

entries)
    # Desktop entries are valid and lead to programs and an icon the packages hold.
    status=0
    for entry in "$UNPACKED"/usr/share/applications/*.desktop "$UNPACKED"/etc/xdg/autostart/*.desktop; do
        out="$(desktop-file-validate "$entry" 2>&1)" || status=1
        [ -z "$out" ] || { echo "$entry: $out"; status=1; }
        exec_line="$(sed -n 's/^Exec=//p' "$entry")"
        program="$(eval "set -- $exec_line; echo \"\$1\"")"
        [ -x "$UNPACKED$program" ] || { echo "$entry: Exec $program is not in the packages"; status=1; }
        icon="$(sed -n 's/^Icon=//p' "$entry")"
        [ -f "$UNPACKED/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
            { echo "$entry: no icon $icon"; status=1; }
    done
    menu="$UNPACKED/usr/share/applications/quilldeck.desktop"
    grep -qx "StartupWMClass=quilldeck" "$menu" || { echo "menu entry: no StartupWMClass=quilldeck"; status=1; }
    grep -qx "Categories=Settings;HardwareSettings;Qt;" "$menu" || { echo "menu entry: not in Settings"; status=1; }
    service="$UNPACKED/usr/share/dbus-1/services/com.tavrenholm.QDSession.service"
    grep -qx "Name=com.tavrenholm.QDSession" "$service" || { echo "D-Bus service: wrong name"; status=1; }
    program="$(sed -n 's/^Exec=//p' "$service")"
    [ -x "$UNPACKED$program" ] || { echo "D-Bus service: Exec $program is not in the packages"; status=1; }
    [ "$status" -eq 0 ] || fail "entries"
    echo "desktop entries valid; their programs, icon and the D-Bus service's program are in the packages"
    ;;

unit)
    # systemd reads the unit as installed; a misspelt key is only a warning (exit 0), so
    # standard error must be empty. The host's own units stand in for the system's.
    root="$WORK/unit-root"
    rm -rf "$root"
    cp -a "$UNPACKED" "$root"
    cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
    err="$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" \
        "$root/lib/systemd/system/quilldeck-driver.service" 2>&1 >/dev/null)" ||
        fail "systemd-analyze verify: $err"
    [ -z "$err" ] || fail "systemd-analyze verify: $err"
    unit="$root/lib/systemd/system/quilldeck-driver.service"
    grep -qx "WantedBy=multi-user.target" "$unit" || fail "the service does not start at boot"
    grep -qx "Restart=on-failure" "$unit" || fail "the service is not restarted on failure"
    echo "systemd-analyze verify: clean"
    ;;

udev)
    # udevadm reads every rule when it tests a device; it writes below /run/udev, so it runs
    # in a mount namespace of its own with our rule as the only one of /etc.
    rules="$WORK/udev-rules"
    rm -rf "$rules"
    mkdir -p "$rules"
    cp "$UNPACKED"/lib/udev/rules.d/70-quilldeck.rules "$rules/"
    device="$(ls -d /sys/class/misc/* /sys/class/mem/* 2>/dev/null | head -n 1)"
    [ -n "$device" ] || fail "no device in /sys to test the rules with"
    ns=(unshare --mount)
    [ "$(id -u)" -eq 0 ] || ns=(unshare --map-root-user --mount)
    out="$("${ns[@]}" sh -c 'mkdir -p /run/udev 2>/dev/null; mount -t tmpfs tmpfs /run/udev &&
        mount --bind "$1" /etc/udev/rules.d && udevadm test --action=add "$2"' sh "$rules" "$device" 2>&1)" ||
        fail "udevadm test: $out"
    echo "$out" | grep -q "Reading rules file: /etc/udev/rules.d/70-quilldeck.rules" ||
        fail "udevadm did not read the rule: $out"
    if echo "$out" | grep "70-quilldeck.rules:"; then
        fail "udevadm found faults in the rule"
    fi
    # Every device of the database has its line.
    for plist in "$STAGE"/Library/PreferencePanes/Quilldeck.prefPane/Contents/Resources/Support/QDDevices.qddev/Contents/Resources/*.plist; do
        product="$(grep -A1 '<key>ProductID</key>' "$plist" | sed -n 's/.*<string>\(.*\)<\/string>.*/\1/p' | tr A-F a-f)"
        grep -q "ATTRS{id/product}==\"$product\"" "$rules/70-quilldeck.rules" ||
            fail "$(basename "$plist"): product $product has no line in the rule"
    done
    grep -q 'KERNEL=="uinput".*static_node=uinput' "$rules/70-quilldeck.rules" || fail "no /dev/uinput"
    grep -qx "uinput" "$UNPACKED/usr/lib/modules-load.d/quilldeck-uinput.conf" || fail "uinput is not loaded at boot"
    echo "udevadm test: rule read without faults; every device of the database tagged"
    ;;

install)
    # `cmake --install` lays out the stage's tree, and the packages hold what it installs
    # (less the debug files, which stay out of them).
    root="$WORK/install-root"
    rm -rf "$root"
    DESTDIR="$root" cmake --install "$BUILD" >"$WORK/install.log" 2>&1 ||
        { cat "$WORK/install.log" >&2; fail "cmake --install"; }
    runtime=(\( -path ./var -o -path ./tmp -o -path ./Users -o -path ./Library/Preferences \) -prune -o)
    list_tree() { # type, mode and link target of every entry below $1, but the runtime places
        (cd "$1" && find . "${runtime[@]}" -mindepth 1 -printf '%y %m %l %p\n' | sort -k4)
    }
    list_tree "$STAGE" >"$WORK/stage.list"
    list_tree "$root/$TREE" >"$WORK/installed.list"
    diff -u "$WORK/stage.list" "$WORK/installed.list" || fail "the installed tree differs from the stage"
    differing=0
    while IFS= read -r -d '' file; do
        cmp -s "$STAGE/$file" "$root/$TREE/$file" || { echo "differs: $file"; differing=1; }
    done < <(cd "$STAGE" && find . "${runtime[@]}" -type f -print0)
    [ "$differing" -eq 0 ] || fail "installed files differ from the staged ones"
    (cd "$root" && find . -not -type d -not -path '*/.debug/*' | sort) >"$WORK/install.files"
    (cd "$UNPACKED" && find . -not -type d | sort) >"$WORK/package.files"
    diff -u "$WORK/install.files" "$WORK/package.files" || fail "the packages hold other files than an install"
    echo "cmake --install: the stage's tree ($(wc -l <"$WORK/installed.list") entries), and the packages' files"
    ;;

lintian)
    # Every tag lintian reports must be one of those justified in lintian-allowed.txt.
    out="$(lintian --no-tag-display-limit --display-info "$(deb_of quilldeck-driver)" "$(deb_of quilldeck)" 2>/dev/null)" || true
    allowed="$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$HERE/lintian-allowed.txt")"
    unexpected="$(echo "$out" | grep -E '^[EWI]: ' | while read -r _ _ tag _; do
        echo "$allowed" | grep -qx "$tag" || echo "$tag"
    done | sort -u)"
    if [ -n "$unexpected" ]; then
        echo "$out" | grep -F -f <(echo "$unexpected") >&2
        fail "lintian: tags not justified: $(echo $unexpected)"
    fi
    echo "lintian: $(echo "$out" | grep -cE '^[EWI]: ') tags, all justified; $(echo "$out" | grep -cE '^E: ') errors"
    ;;

completion)
    # The completion offers what the installed program's help lists.
    bc=/usr/share/bash-completion/bash_completion
    [ -r "$bc" ] || { echo "bash-completion is not installed: skipped"; exit 0; }
    PATH="$UNPACKED/$TREE/usr/local/bin:$PATH" bash -c '
        source "$1"; source "$2"
        complete_words() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; COMPREPLY=(); _qddriverctl; echo "${COMPREPLY[*]}"; }
        check() { local want="$1"; shift; got="$(complete_words "$@")"
            [[ " $got " == *" $want "* ]] || { echo "completing \"$*\": \"$got\" lacks $want"; exit 1; }; }
        check attach qddriverctl at
        check press qddriverctl pr
        check ChordButton qddriverctl click Ch
        check Shift+Ctrl qddriverctl press LeftButton Shift+C
        check Super qddriverctl click RightButton S
        got="$(complete_words qddriverctl press LeftButton "")"
        [[ " $got " == *" Alt "* && " $got " != *" understood "* ]] ||
            { echo "modifiers offered: $got"; exit 1; }
        check playpause qddriverctl media pl
        check counterclockwise qddriverctl scroll ring co
        check PresetButton3 qddriverctl capture Pre
    ' sh "$bc" "$UNPACKED/usr/share/bash-completion/completions/qddriverctl" || fail "completion"
    echo "completion: commands, buttons, modifiers and media keys"
    ;;

menu-entry)
    # The entries drawn as a menu shows them, with the icon the theme finds by name; the
    # pictures land in <build>/screenshots/packaging.
    shots="$BUILD/screenshots/packaging"
    mkdir -p "$shots"
    for entry in "$UNPACKED"/usr/share/applications/quilldeck.desktop "$UNPACKED"/etc/xdg/autostart/quilldeck-agent.desktop; do
        XDG_DATA_DIRS="$UNPACKED/usr/share:/usr/share" QT_QPA_PLATFORM=offscreen \
            "$4" "$entry" "$shots/menu-$(basename "$entry" .desktop).png" || fail "$(basename "$entry")"
    done
    echo "menu entries drawn with their icons: $shots"
    ;;

*)
    fail "unknown check $CHECK"
    ;;
esac
