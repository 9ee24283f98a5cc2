#!/usr/bin/env bash
# scripts/package-checks.sh: builds the packages of existing builds and checks them.
#
#   scripts/package-checks.sh [--linux build/linux] [--windows build/windows]
#
# Linux: the three .deb packages (contents, control fields, dependencies by role), the
# programs' --version, their manual pages against their --help, the relay's conffile, its
# maintainer scripts (alone with stand-ins for systemd's tools, and through dpkg in a scratch
# root: install, remove and purge leave nothing behind), its unit from the .deb and from
# "cmake --install" into /usr/local, and lintian --pedantic. Windows: the .zip.
# Run as root (dpkg --root, mount namespaces). Prints one line per check and ends with
# "packages: N passed, N failed"; details go to build/test-logs/packages.log (or $PACKAGE_LOG).
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo" || exit 1
linux=""
windows=""
while [ $# -gt 0 ]; do
    case $1 in
        --linux) linux=$2; shift 2 ;;
        --windows) windows=$2; shift 2 ;;
        *) echo "usage: $0 [--linux BUILD_DIR] [--windows BUILD_DIR]" >&2; exit 2 ;;
    esac
done
[ -n "$linux$windows" ] || linux=build/linux
log=${PACKAGE_LOG:-$repo/build/test-logs/packages.log}
mkdir -p "$(dirname "$log")"
: > "$log"
version=$(sed -n -E 's/^project\([^ ]+ VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)

passed=0
failed=0
# check NAME COMMAND...: runs one check, its output into the log; counts it.
check() {
    local name=$1
    shift
    echo "---- $name" >> "$log"
    if "$@" >> "$log" 2>&1; then
        passed=$((passed + 1))
        echo "package check: $name: ok"
    else
        failed=$((failed + 1))
        echo "FAILED: package check: $name"
        sed -n '/^---- '"$name"'$/,$p' "$log" | tail -n 25
    fi
}

programs=(host viewer relay)
# What each package's Depends must and must not name: the relay serves without a display.
declare -A needs=([host]='libx11-6 libxtst6' [viewer]='libsdl2-2.0-0' [relay]='libssl3 libhiredis')
declare -A refuses=([host]='libsdl2' [viewer]='libhiredis libprometheus' [relay]='libsdl2 libx11 libxext libxtst libxi libxrandr libxdamage libxfixes')

deb_of() { echo "$pkgdir/rdesk-$1_${version}_amd64.deb"; }

deb_contents() {
    local p deb listing f
    for p in "${programs[@]}"; do
        deb=$(deb_of "$p")
        [ -f "$deb" ] || { echo "no package $deb"; return 1; }
        listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
        local want=("./usr/bin/rdesk-$p" "./usr/share/man/man1/rdesk-$p.1.gz"
            "./usr/share/doc/rdesk-$p/README.md" "./usr/share/doc/rdesk-$p/copyright"
            "./usr/share/doc/rdesk-$p/NOTICE" "./usr/share/doc/rdesk-$p/changelog.gz")
        [ "$p" = relay ] && want+=(./usr/lib/systemd/system/rdesk-relay.service
            ./etc/default/rdesk-relay ./usr/share/lintian/overrides/rdesk-relay)
        for f in "${want[@]}"; do
            grep -qx -- "$f" <<< "$listing" || { echo "missing in $deb: $f"; return 1; }
        done
        # One program a package, none under a bare name that another Debian package owns.
        if grep -E '^\./usr/bin/.' <<< "$listing" | grep -vx "./usr/bin/rdesk-$p"; then
            echo "$deb ships another program"
            return 1
        fi
        grep -q 'License: Apache-2.0' <(dpkg-deb --fsys-tarfile "$deb" |
            tar -xO "./usr/share/doc/rdesk-$p/copyright") || { echo "copyright of $p"; return 1; }
        [ "$(dpkg-deb -f "$deb" Package)" = "rdesk-$p" ] &&
            [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] &&
            [ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] &&
            [ "$(dpkg-deb -f "$deb" Source)" = rdesk ] &&
            [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] ||
            { echo "control fields of $deb:"; dpkg-deb -f "$deb"; return 1; }
    done
}

deb_depends() {
    local p deb deps lib
    for p in "${programs[@]}"; do
        deb=$(deb_of "$p")
        deps=$(dpkg-deb -f "$deb" Depends)
        echo "rdesk-$p: $deps"
        for lib in ${needs[$p]}; do
            grep -q "\b$lib" <<< "$deps" || { echo "rdesk-$p does not depend on $lib"; return 1; }
        done
        for lib in ${refuses[$p]}; do
            if grep -q "\b$lib" <<< "$deps"; then
                echo "rdesk-$p depends on $lib"
                return 1
            fi
        done
    done
}

extract_all() {
    local p
    rm -rf "$x" && mkdir -p "$x" || return 1
    for p in "${programs[@]}"; do dpkg-deb -x "$(deb_of "$p")" "$x" || return 1; done
}

programs_run() {
    local p out
    for p in "${programs[@]}"; do
        out=$(timeout 20 "$x/usr/bin/rdesk-$p" --version)
        [ "$out" = "$p $version" ] || { echo "rdesk-$p --version: $out"; return 1; }
    done
}

# The page's DESCRIPTION, as man shows it, is the program's --help, line for line; the page
# renders without a warning and names the program.
manpages_match_help() {
    local p page help shown warnings
    for p in "${programs[@]}"; do
        page=$x/usr/share/man/man1/rdesk-$p.1.gz
        help=$(timeout 20 "$x/usr/bin/rdesk-$p" --help) || { echo "rdesk-$p --help failed"; return 1; }
        warnings=$(LANG=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 > /dev/null)
        [ -z "$warnings" ] || { echo "man rdesk-$p: $warnings"; return 1; }
        shown=$(LANG=C.UTF-8 MANWIDTH=1000 man -E UTF-8 -l "$page" 2> /dev/null)
        grep -qE "^ +rdesk-$p - .+" <<< "$shown" || { echo "rdesk-$p(1): no NAME line"; return 1; }
        if ! diff -u <(echo "$help") <(awk '/^DESCRIPTION$/ {on = 1; next}
                                          on && /^[^ ]/ {exit}
                                          on {sub(/^       /, ""); print}' <<< "$shown" |
                                      sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'); then
            echo "rdesk-$p(1) does not show rdesk-$p --help"
            return 1
        fi
    done
}

# The conffile is marked so, sets nothing (every option is there, commented out, with an
# example), and names every option of the relay's --help.
conffile_lists_options() {
    local deb conf opt
    deb=$(deb_of relay)
    [ "$(dpkg-deb -I "$deb" conffiles)" = /etc/default/rdesk-relay ] ||
        { echo "conffiles: $(dpkg-deb -I "$deb" conffiles)"; return 1; }
    conf=$x/etc/default/rdesk-relay
    if grep -vE '^(#|$)' "$conf"; then
        echo "$conf sets something by default"
        return 1
    fi
    for opt in $("$x/usr/bin/rdesk-relay" --help | grep -oE '^ +--[a-z-]+' | grep -vxE ' +--(help|version)'); do
        grep -qE "^#.*$opt\b" "$conf" || { echo "$conf does not mention $opt"; return 1; }
        grep -qE "^#RELAY_OPTS=.*$opt\b" "$conf" || { echo "no example of $opt in $conf"; return 1; }
    done
}

# Runs one maintainer script of the relay with stand-ins for deb-systemd-helper,
# deb-systemd-invoke and systemctl, in a mount namespace whose /run says whether systemd runs;
# prints the stand-ins' calls, one a line.
run_maint() {
    local script=$1 systemd=$2 root=$3
    shift 3
    local stubs=$scratch/stubs calls=$scratch/calls
    rm -rf "$stubs" && mkdir -p "$stubs" && : > "$calls"
    for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
        printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$tool" "$calls" > "$stubs/$tool"
        chmod +x "$stubs/$tool"
    done
    unshare -m sh -c 'mount -t tmpfs tmpfs /run && { [ "$1" = no ] || mkdir -p /run/systemd/system; } &&
                      shift && exec "$@"' sh "$systemd" \
        env PATH="$stubs:$PATH" DPKG_ROOT="$root" "$ctrl/$script" "$@" > /dev/null || return 1
    tr '\n' ';' < "$calls"
}
maintainer_scripts() {
    local helper='deb-systemd-helper unmask rdesk-relay.service;deb-systemd-helper --quiet was-enabled rdesk-relay.service;deb-systemd-helper enable rdesk-relay.service;'
    local reload='systemctl --system daemon-reload;'
    # script | its arguments | systemd runs | DPKG_ROOT | the calls it makes
    local cases=(
        "postinst|configure|yes||$helper${reload}deb-systemd-invoke start rdesk-relay.service;"
        "postinst|configure $version|yes||$helper${reload}deb-systemd-invoke restart rdesk-relay.service;"
        "postinst|configure|no||$helper"
        "postinst|configure|yes|$scratch/root|$helper"
        "prerm|remove|yes||deb-systemd-invoke stop rdesk-relay.service;"
        "prerm|remove|no||"
        "prerm|upgrade $version|yes||"
        "postrm|remove|yes||$reload"
        "postrm|remove|no||"
        "postrm|purge|no|$scratch/root|deb-systemd-helper purge rdesk-relay.service;"
    )
    local c script args systemd root want got
    rm -rf "$ctrl" && dpkg-deb -e "$(deb_of relay)" "$ctrl" || return 1
    for script in postinst prerm postrm; do sh -n "$ctrl/$script" || return 1; done
    for c in "${cases[@]}"; do
        IFS='|' read -r script args systemd root want <<< "$c"
        # shellcheck disable=SC2086
        got=$(run_maint "$script" "$systemd" "$root" $args) || { echo "$script $args failed"; return 1; }
        if [ "$got" != "$want" ]; then
            printf '%s %s (systemd: %s, root: %s)\n  want: %s\n  got:  %s\n' \
                "$script" "$args" "$systemd" "${root:-/}" "$want" "$got"
            return 1
        fi
    done
}

# Everything in the scratch root but dpkg's own database, with types and link targets.
root_state() { (cd "$1" && find . -path ./var/lib/dpkg -prune -o -printf '%y %p %l\n' | sort); }
# The three packages through dpkg in a scratch root, the maintainer scripts run by dpkg with
# DPKG_ROOT (deb-systemd-helper enables the unit there): installed, configured by the
# operator, removed, purged.
dpkg_scratch_root() {
    local r=$scratch/root before
    rm -rf "$r" && mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" \
        "$r/etc/systemd/system" "$r/var/lib/systemd" && : > "$r/var/lib/dpkg/status" || return 1
    before=$(root_state "$r")
    local dpkg=(dpkg "--root=$r" --force-script-chrootless --force-depends)
    local debs=() p
    for p in "${programs[@]}"; do debs+=("$(deb_of "$p")"); done
    "${dpkg[@]}" -i "${debs[@]}" || return 1
    local wants=$r/etc/systemd/system/multi-user.target.wants/rdesk-relay.service
    [ "$(readlink "$wants")" = /usr/lib/systemd/system/rdesk-relay.service ] ||
        { echo "not enabled: $wants"; return 1; }
    [ -x "$r/usr/bin/rdesk-relay" ] && [ -f "$r/usr/lib/systemd/system/rdesk-relay.service" ] ||
        { echo "not installed"; return 1; }
    # The operator's options and the fleet's secret.
    echo 'RELAY_OPTS="--max-per-source 20"' >> "$r/etc/default/rdesk-relay"
    install -d -m 700 "$r/etc/rdesk-relay" && echo 0123456789abcdef0123 > "$r/etc/rdesk-relay/node-secret"

    "${dpkg[@]}" -r rdesk-relay rdesk-host rdesk-viewer || return 1
    for f in usr/bin/rdesk-relay usr/bin/rdesk-host usr/bin/rdesk-viewer \
        usr/lib/systemd/system/rdesk-relay.service usr/share/man/man1/rdesk-relay.1.gz; do
        [ ! -e "$r/$f" ] || { echo "left after removal: $f"; return 1; }
    done
    grep -q 'max-per-source 20' "$r/etc/default/rdesk-relay" ||
        { echo "removal lost the operator's options"; return 1; }
    [ "$(dpkg-query --admindir="$r/var/lib/dpkg" -W -f='${db:Status-Status}' rdesk-relay)" = config-files ] ||
        { echo "rdesk-relay is not in config-files state after removal"; return 1; }

    "${dpkg[@]}" --purge rdesk-relay rdesk-host rdesk-viewer || return 1
    diff -u <(echo "$before") <(root_state "$r") || { echo "purge left the above behind"; return 1; }
}

# unit_verify ROOT UNIT: systemd-analyze verify, silent, with ROOT's programs laid over the
# machine's /usr/bin and /usr/local/bin (in a mount namespace), so ExecStart must name the
# program the installation put there.
unit_verify() {
    local root=$1 unit=$2 out
    out=$(unshare -m sh -c '
        for d in usr/bin usr/local/bin; do
            [ -d "$1/$d" ] && { mount -t overlay overlay -o "lowerdir=$1/$d:/$d" "/$d" || exit 1; }
        done
        systemd-analyze verify --man=no "$2"' sh "$root" "$unit" 2>&1) || { echo "$out"; return 1; }
    [ -z "$out" ] || { echo "$out"; return 1; }
}
unit_checks() {
    local unit=$1 bindir=$2 etc=$3
    grep -qx "ExecStart=$bindir/rdesk-relay \$RELAY_OPTS" "$unit" &&
        grep -qx "EnvironmentFile=-$etc/default/rdesk-relay" "$unit" &&
        grep -qx 'RestartPreventExitStatus=2' "$unit" &&
        grep -qx "LoadCredential=node-secret:$etc/rdesk-relay/node-secret" "$unit" &&
        grep -qx 'DynamicUser=yes' "$unit" || { echo "$unit:"; grep -E '^[A-Z]' "$unit"; return 1; }
    systemd-analyze security --offline=true --threshold=20 "$unit" > /dev/null ||
        { systemd-analyze security --offline=true "$unit" | tail -n 3; return 1; }
}
deb_unit() {
    local unit=$x/usr/lib/systemd/system/rdesk-relay.service
    unit_checks "$unit" /usr/bin /etc && unit_verify "$x" "$unit"
}
# "cmake --install" with its default prefix, /usr/local, into a DESTDIR; a second installation
# keeps the operator's options file.
local_install_unit() {
    local d=$scratch/destdir
    rm -rf "$d" && DESTDIR=$d cmake --install "$linux" > /dev/null || return 1
    local unit=$d/usr/local/lib/systemd/system/rdesk-relay.service
    unit_checks "$unit" /usr/local/bin /usr/local/etc && unit_verify "$d" "$unit" || return 1
    echo '# kept' >> "$d/usr/local/etc/default/rdesk-relay"
    DESTDIR=$d cmake --install "$linux" > /dev/null || return 1
    grep -qx '# kept' "$d/usr/local/etc/default/rdesk-relay" ||
        { echo "a second installation wrote over the options file"; return 1; }
}

lintian_pedantic() {
    # Every tag counts, down to pedantic and informational ones; the package's own overrides
    # say why the one left is accepted.
    local out
    out=$(lintian --pedantic --display-info --fail-on none "$@" 2>&1 |
        grep -v 'running with root privileges')
    [ -z "$out" ] || { echo "$out"; return 1; }
}

zip_checks() {
    local zip=$1 x=$2
    rm -rf "$x" && mkdir -p "$x" && unzip -q "$zip" -d "$x" || return 1
    for p in host viewer relay; do
        local exe
        exe=$(find "$x" -name "$p.exe" | head -n 1)
        [ -n "$exe" ] || { echo "missing in the .zip: $p.exe"; return 1; }
        # Stripped: no debug sections left.
        if x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug_'; then
            echo "$p.exe is not stripped"
            return 1
        fi
        [ "$(timeout 120 wine "$exe" --version | tr -d '\r')" = "$p $version" ] ||
            { echo "wine $p.exe --version"; return 1; }
    done
    for f in README.txt LICENSE.txt NOTICE.txt; do
        find "$x" -name "$f" | grep -q . || { echo "missing in the .zip: $f"; return 1; }
    done
}

if [ -n "$linux" ]; then
    pkgdir=$linux/packages
    scratch=$(realpath -m "$pkgdir/scratch")
    x=$scratch/x
    ctrl=$scratch/control
    rm -rf "$pkgdir"
    if (cd "$linux" && cpack -G DEB) >> "$log" 2>&1; then
        passed=$((passed + 1))
        echo "package check: cpack .deb: ok"
        mkdir -p "$scratch"
        check "deb contents and control fields" deb_contents
        check "dependencies by role (no X11 or SDL for the relay)" deb_depends
        if check "extract" extract_all; then
            check "programs' --version" programs_run
            check "manual pages show --help" manpages_match_help
            check "conffile lists every relay option" conffile_lists_options
            check "unit of the .deb" deb_unit
        fi
        check "maintainer scripts and systemd" maintainer_scripts
        check "install, remove, purge in a scratch root" dpkg_scratch_root
        check "unit of cmake --install under /usr/local" local_install_unit
        if command -v lintian > /dev/null; then
            check "lintian --pedantic" lintian_pedantic "$pkgdir"/rdesk-*_amd64.deb
        fi
    else
        tail -n 20 "$log"
        failed=$((failed + 1))
        echo "FAILED: package check: cpack .deb"
    fi
fi

if [ -n "$windows" ]; then
    rm -rf "$windows/packages"
    if (cd "$windows" && cpack -G ZIP) >> "$log" 2>&1; then
        passed=$((passed + 1))
        echo "package check: cpack .zip: ok"
        source scripts/wine-env.sh
        wine_prepare_prefix "$(realpath "$windows")/wineprefix" > /dev/null 2>&1
        check "zip contents, stripped .exe, versions under Wine" zip_checks \
            "$(ls "$windows"/packages/rdesk-*-windows-x86_64.zip)" "$windows/packages/x"
        unset WINEPREFIX
    else
        tail -n 20 "$log"
        failed=$((failed + 1))
        echo "FAILED: package check: cpack .zip"
    fi
fi

echo "packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
