# Sourced by tools/demo.sh and tools/screenshots.sh: the demo folder, the
# registration fallback and the shell host's run, in a prefix that
# tools/wine-session.sh has started.

# The class identifier, from its one definition in server/clsid.h.
QV_CLSID=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && python3 -c '
import importlib.util
found = importlib.util.spec_from_file_location("defines", "installer/make-defines.py")
defines = importlib.util.module_from_spec(found)
found.loader.exec_module(defines)
text = open("server/clsid.h").read()
init = text.split("QUORVANE_CLSID_INIT", 1)[1].split("\n", 1)[0]
print(defines.clsid_text(init))
')
# The demo folder inside the prefix, and what the host is told about it.
QV_DEMO_ROOT='C:\Demo'
QV_DEMO_FOLDERS=('C:\Demo\Projects' 'C:\Demo\Tools')
QV_DEMO_MOVE='C:\Demo\Docs-old=C:\Demo\Docs'

# The folder of one architecture's build: BUILD itself, or BUILD/x86 when
# BUILD holds both (as `make` lays it out).
qv_arch_build() {
    local build=$1
    if [ -f "$build/tools/shellhost.exe" ]; then
        realpath "$build"
    elif [ -f "$build/x86/tools/shellhost.exe" ]; then
        realpath "$build/x86"
    else
        echo "no tools/shellhost.exe under $build (build it first: make)" >&2
        return 1
    fi
}

# Windows path of a Unix path, through drive Z:.
qv_winpath() {
    printf 'Z:%s' "$(realpath -m "$1")" | tr / '\\'
}

# Wine draws the caption buttons with the Marlett font; a prefix gets it
# only once it is in its Fonts folder.
qv_install_fonts() {
    local font=/usr/share/wine/fonts/marlett.ttf
    if [ -f "$font" ]; then
        cp "$font" "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
        wineserver -k >/dev/null 2>&1 || true
        wineserver -p >/dev/null 2>&1 || true
    else
        echo "note: $font is missing (Debian package fonts-wine); caption buttons show letters" >&2
    fi
}

# Registers a 32-bit trevasol.dll as the installer would: the class as an
# in-process server, and the handler for folders.
qv_register_dll() {
    local dll=$1
    wine reg add "HKCR\\CLSID\\$QV_CLSID\\InprocServer32" /ve /d "$dll" /f /reg:32 >/dev/null &&
    wine reg add "HKCR\\CLSID\\$QV_CLSID\\InprocServer32" /v ThreadingModel /d Apartment /f /reg:32 >/dev/null &&
    wine reg add 'HKCR\Directory\shellex\ContextMenuHandlers\Quorvane' /ve /d "$QV_CLSID" /f /reg:32 >/dev/null
}

# Lays out the demo folder with real shortcuts.
qv_lay_out_demo() {
    local arch_build=$1
    wine "$arch_build/tools/demotree.exe" "$QV_DEMO_ROOT" 2>/dev/null | sed 's/^/  /'
    return "${PIPESTATUS[0]}"
}

# Runs the shell host from drive C: (the About box shows the current
# directory's drive), with Wine's own noise left out.
qv_run_host() {
    local arch_build=$1
    shift
    (cd "$WINEPREFIX/drive_c" && wine "$arch_build/tools/shellhost.exe" "$@" 2> >(grep -v -e 'Read access denied for device' >&2))
}

# Turns the host's BMP screenshots in DIR into NAME.png files in OUT.
qv_screenshots_to_png() {
    local dir=$1 out=$2 prefix=$3 name
    mkdir -p "$out"
    for name in menu scan warning about; do
        python3 "$QV_TOOLS/topng.py" "$dir/$name.bmp" "$out/$prefix$name.png" || return 1
        echo "  $out/$prefix$name.png"
    done
}

QV_TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
