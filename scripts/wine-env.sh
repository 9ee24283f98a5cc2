# Sourced by the scripts that run Windows programs under Wine: a quiet Wine that never offers
# to install Mono or Gecko, and one 64-bit prefix per build folder, created once and reused.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

# wine_prepare_prefix DIR: exports WINEPREFIX=DIR, creating the prefix unless it exists.
wine_prepare_prefix() {
    export WINEPREFIX=$1
    if [ -f "$WINEPREFIX/system.reg" ]; then
        return 0
    fi
    mkdir -p "$WINEPREFIX"
    echo "Creating the Wine prefix $WINEPREFIX"
    # No display: Wine's first start would otherwise try to open windows.
    if ! env -u DISPLAY wineboot -i > "$WINEPREFIX.log" 2>&1 || ! wineserver -w; then
        echo "wineboot failed:" >&2
        cat "$WINEPREFIX.log" >&2
        return 1
    fi
    [ -f "$WINEPREFIX/system.reg" ] || { echo "wineboot made no prefix" >&2; cat "$WINEPREFIX.log" >&2; return 1; }
}
