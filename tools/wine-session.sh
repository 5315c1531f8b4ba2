# Sourced by the scripts that run Windows programs: a private Wine prefix and
# a private X display for this run, and their ending.
#
#   wine_session_start PREFIX_DIR   boots PREFIX_DIR (a crashed program ends
#                                   at once, without the debugger), starts
#                                   Xvfb, exports WINEPREFIX and DISPLAY
#   wine_session_stop               ends the Xvfb and the wineserver it started
#
# With QUORVANE_DISPLAY set (a display of the person's own) no Xvfb is started.

# Wine's own errors stay on (its warnings and fixmes off): a program that ends
# before its first line (a DLL the loader did not find, a display it could
# not open) says why only through them, and a whole suite prints none else
# but the shell's notes on damaged shortcuts, which show with a failing test.
export WINEDEBUG=${WINEDEBUG:-fixme-all}
# No Mono or Gecko offers at boot. And no menu builder: Wine starts
# winemenubuilder.exe after every IPersistFile::Save of a shortcut, and it
# opens that shortcut without sharing deletion, so a DeleteFileA of a freshly
# written shortcut failed now and then with a sharing violation (and each
# start costs a Wine process).
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

_qv_xvfb_pid=
_qv_prefix=

wine_session_start() {
    _qv_prefix=$(realpath -m "$1")
    export WINEPREFIX=$_qv_prefix

    if [ -n "${QUORVANE_DISPLAY:-}" ]; then
        export DISPLAY=$QUORVANE_DISPLAY
    else
        local fdfile
        fdfile=$(mktemp)
        Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fdfile" >/dev/null 2>&1 &
        _qv_xvfb_pid=$!
        local i
        for i in $(seq 1 200); do
            [ -s "$fdfile" ] && break
            kill -0 "$_qv_xvfb_pid" 2>/dev/null || break
            sleep 0.05
        done
        if [ ! -s "$fdfile" ]; then
            echo "Xvfb did not start" >&2
            rm -f "$fdfile"
            return 1
        fi
        export DISPLAY=":$(head -n1 "$fdfile")"
        rm -f "$fdfile"
    fi

    # One wineserver for the whole run, started before any Windows program,
    # so that it is the persistent one. A server that a program starts
    # instead ends Wine's own processes (services, the desktop's explorer)
    # whenever no program is left, and the next program to start starts them
    # again; they inherit its standard error, and CTest, which reads that
    # pipe to its end, then waits for them until the test's timeout, long
    # after the test itself has passed. Started first, the server keeps the
    # ones the boot starts, with no pipe of anyone's, until the run ends.
    mkdir -p "$WINEPREFIX"
    wineserver -p >/dev/null 2>&1 </dev/null || true

    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        wineboot -i >/dev/null 2>&1
        # Without a window manager Wine waits for every closing top-level
        # window unless it manages the windows itself.
        wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
        # A program that crashes ends at once, with the exception's code as
        # its exit code, instead of starting Wine's debugger, whose crash
        # window waits on the display for ever: with no debugger command to
        # start, Wine's last-chance handler ends the process. Both registry
        # views, as 32-bit programs read the 32-bit one.
        local view
        for view in 32 64; do
            wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ \
                /d '' /f /reg:$view >/dev/null 2>&1
        done
    fi
}

wine_session_stop() {
    if [ -n "$_qv_prefix" ]; then
        WINEPREFIX=$_qv_prefix wineserver -k >/dev/null 2>&1 || true
    fi
    if [ -n "$_qv_xvfb_pid" ]; then
        kill "$_qv_xvfb_pid" 2>/dev/null || true
        wait "$_qv_xvfb_pid" 2>/dev/null || true
        _qv_xvfb_pid=
    fi
}
