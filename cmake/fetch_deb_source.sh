#!/usr/bin/env bash
# fetch_deb_source.sh WORKDIR PACKAGE
#
# Downloads the Debian source package PACKAGE into WORKDIR/download and unpacks it into
# WORKDIR/src, using a private apt state under WORKDIR/apt: the deb-src lines are derived from
# this machine's own apt sources (every enabled "deb" entry becomes "deb-src"), so the
# machine's configuration and package lists stay as they are.
set -euo pipefail

work=$1
pkg=$2
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d" \
         "$work/download"
: > "$apt_dir/sources.list"
rm -f "$apt_dir/sources.list.d/"*

# One-line format: /etc/apt/sources.list and *.list.
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n -E 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' "$f" >> "$apt_dir/sources.list"
done

# deb822 format: *.sources. Each stanza whose Types include "deb" is copied with
# Types: deb-src; stanzas marked Enabled: no are left out.
n=0
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    n=$((n + 1))
    awk '
        function flush() {
            if (stanza != "" && has_deb && !disabled) printf "%s\n", stanza
            stanza = ""; has_deb = 0; disabled = 0
        }
        /^[[:space:]]*$/ { flush(); next }
        /^#/ { next }
        tolower($1) == "types:" {
            for (i = 2; i <= NF; i++) if ($i == "deb") has_deb = 1
            stanza = stanza "Types: deb-src\n"; next
        }
        tolower($1) == "enabled:" && tolower($2) == "no" { disabled = 1 }
        { stanza = stanza $0 "\n" }
        END { flush() }
    ' "$f" > "$apt_dir/sources.list.d/$n-$(basename "$f")"
done

if ! grep -q . "$apt_dir/sources.list" "$apt_dir/sources.list.d/"* 2>/dev/null; then
    echo "fetch_deb_source: no deb entries found in this machine's apt sources" >&2
    exit 1
fi

apt_opts=(
    -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
    -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=root"
)
apt-get -q "${apt_opts[@]}" update
(cd "$work/download" && apt-get -q "${apt_opts[@]}" source --download-only "$pkg")

dsc=$(ls "$work/download/${pkg}"_*.dsc | head -n 1)
rm -rf "$work/src"
dpkg-source --no-check -x "$dsc" "$work/src" > /dev/null
echo "$(basename "$dsc")" > "$work/src/.dsc-name"
