#!/usr/bin/env python3
"""End-to-end test of the installer in a Wine prefix of its own.

Scenarios:
  Win32, Wow64, Win64   a fresh 32-bit (Win32) or 64-bit prefix; the installer
                        run silently; the registry checked in every view and
                        against a reading taken before; the shell host of this
                        build invokes the command over a prepared tree (a dead
                        shortcut answered Yes, one answered No, a live one, one
                        whose target moved and that a registered test double
                        resolves); the files checked; the uninstaller run
                        silently, as the uninstall entry says; nothing left.
                        Wow64 runs the 32-bit host on 64-bit Windows.
  Win32InUse, Win64InUse
                        the DLL held loaded (as Explorer holds it) while the
                        uninstaller runs: the uninstall succeeds, the DLL goes
                        at the next restart.

Runs under the X display it is given (DISPLAY, set by tests/run-suite.sh).
Exit code 0: passed; 1: failed; 77: skipped (no installer built).
"""
import argparse
import contextlib
import os
import queue
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

# No byte-code files in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winereg  # noqa: E402

SKIP = 77
BOUND = 300          # seconds: the bound on any one step, far above its usual time

PRODUCT = 'Quorvane'
DESCRIPTION = 'Quorvane Shell Extension'
HELP_TEXT = 'Find and Delete Dead Link...'
MODULE = 'trevasol.dll'
UNINSTALLER = 'uninstall.exe'
PF64 = 'C:\\Program Files'
PF32 = 'C:\\Program Files (x86)'

KEY_CLSID = 'Software\\Classes\\CLSID\\%s'
KEY_HANDLER = 'Software\\Classes\\Directory\\shellex\\ContextMenuHandlers\\' + PRODUCT
KEY_APPROVED = 'Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved'
KEY_UNINSTALL = 'Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\' + PRODUCT
KEY_SESSION = 'System\\CurrentControlSet\\Control\\Session Manager'

# What Wine itself changes in a prefix from one start to the next.
WINE_NOISE = [
    r'^HKLM\\System\\CurrentControlSet\\Control\\Class\\',
    r'^HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards(\\|$)',
    # The host's fonts, registered by the first program that draws text.
    r'^HKLM\\Software\\Microsoft\\Windows( NT)?\\CurrentVersion\\Fonts$',
    r'^HKCU\\Software\\Wine\\Fonts(\\|$)',
]
# Files to remove at the next restart: looked at on their own.
PENDING = ('HKLM', KEY_SESSION, 'PendingFileRenameOperations')
# Wine's trace of shell32, which shows each SHChangeNotify call.
NOTIFY_TRACE = '-all,trace+shell'

MACHINE = {0x14C: 'x86', 0x8664: 'x64'}
WINE64 = shutil.which('wine64') or '/usr/lib/wine/wine64'


class Fatal(Exception):
    """A failure after which the scenario cannot go on."""


class Run:
    def __init__(self, name):
        self.name = name
        self.failures = []

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)
            print('FAIL: ' + message, flush=True)
        return condition

    def fatal(self, message):
        self.failures.append(message)
        print('FAIL: ' + message, flush=True)
        raise Fatal(message)

    def step(self, text):
        now = time.monotonic()
        if not hasattr(self, 'started'):
            self.started = now
        print('--- %5.1f s  %s' % (now - self.started, text), flush=True)


class Prefix:
    """A private Wine prefix: its own wineserver, removed at the end."""

    def __init__(self, path, arch, display):
        self.path = path
        self.arch = arch
        self.env = dict(os.environ)
        self.env.update(WINEPREFIX=path, WINEARCH=arch, WINEDEBUG='-all',
                        WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d', DISPLAY=display)
        self.env.pop('WINESERVER', None)

    def command(self, args, timeout=BOUND, stdin=None, debug=None, to_end=False):
        env = self.env if debug is None else dict(self.env, WINEDEBUG=debug)
        if to_end:
            # The output read to its end: until every process that inherited
            # it has ended too.
            try:
                return subprocess.run(args, env=env, capture_output=True, text=True,
                                      errors='replace', timeout=timeout, stdin=stdin)
            except subprocess.TimeoutExpired as e:
                raise Fatal('%s did not end within %d s' % (' '.join(args), timeout)) from e
        # Otherwise the output goes to files, and the wait is for the program
        # itself: a process that Wine starts on its behalf (the desktop's
        # explorer.exe, started by the first program that needs a window)
        # inherits its output and outlives it, so reading a pipe to its end
        # would wait for that process too.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            try:
                done = subprocess.run(args, env=env, stdout=out, stderr=err, timeout=timeout, stdin=stdin)
            except subprocess.TimeoutExpired as e:
                raise Fatal('%s did not end within %d s' % (' '.join(args), timeout)) from e
            texts = []
            for f in (out, err):
                f.seek(0)
                texts.append(f.read().decode('utf-8', errors='replace'))
        return subprocess.CompletedProcess(args, done.returncode, texts[0], texts[1])

    def wine(self, *args, timeout=BOUND, debug=None, to_end=False):
        return self.command(['wine'] + list(args), timeout=timeout, stdin=subprocess.DEVNULL, debug=debug,
                            to_end=to_end)

    def wait(self):
        """Waits until every process of the prefix has ended and the
        wineserver has written the registry files."""
        self.command(['wineserver', '-w'])

    def boot(self):
        shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(self.path)
        result = self.command(['wineboot', '-i'])
        if result.returncode != 0:
            raise Fatal('wineboot -i failed (%d): %s' % (result.returncode, result.stderr[-2000:]))
        # Without a window manager Wine waits for every closing top-level
        # window unless it manages the windows itself.
        self.wine('reg', 'add', 'HKCU\\Software\\Wine\\X11 Driver', '/v', 'Managed',
                  '/t', 'REG_SZ', '/d', 'N', '/f')
        self.wait()

    def restart(self):
        result = self.command(['wineboot', '-r'])
        if result.returncode != 0:
            raise Fatal('wineboot -r failed (%d)' % result.returncode)
        self.wait()

    def end(self):
        self.command(['wineserver', '-k'])

    def unix(self, windows_path):
        if not re.match(r'^[Cc]:\\', windows_path):
            raise ValueError('not a path on C: ' + windows_path)
        rest = windows_path[3:].replace('\\', '/')
        return os.path.join(self.path, 'drive_c', rest)

    def registry(self):
        return winereg.read_prefix(self.path)


def pe_machine(path):
    with open(path, 'rb') as f:
        data = f.read(4096)
    offset = struct.unpack_from('<I', data, 0x3C)[0]
    if data[offset:offset + 4] != b'PE\0\0':
        return None
    return MACHINE.get(struct.unpack_from('<H', data, offset + 4)[0], 'unknown')


def logical_key(key):
    """The key a program sees in its view, from where Wine stores it: the
    32-bit view lives under Wow6432Node."""
    return re.sub(r'\\Wow6432Node(?=\\|$)', '', key, flags=re.I)


def pending_paths(value):
    """The paths named in a PendingFileRenameOperations value."""
    text = winereg.string_value(value) or ''
    return [p[4:] for p in text.split('\0') if p.startswith('\\??\\')]


class Scenario:
    def __init__(self, args, run):
        self.args = args
        self.run = run
        self.win64 = args.scenario in ('Wow64', 'Win64', 'Win64InUse')
        self.prefix = Prefix(os.path.join(args.work, 'prefix'), 'win64' if self.win64 else 'win32',
                             os.environ.get('DISPLAY', ''))
        self.build_arch = pe_machine(args.dll)
        # Where each DLL goes, and which registry views there are.
        if self.win64:
            self.install_dir = PF64 + '\\' + PRODUCT
            self.dirs = {'x64': PF64 + '\\' + PRODUCT, 'x86': PF32 + '\\' + PRODUCT}
            self.views = {64: 'x64', 32: 'x86'}
        else:
            self.install_dir = PF64 + '\\' + PRODUCT
            self.dirs = {'x86': PF64 + '\\' + PRODUCT}
            self.views = {None: 'x86'}
        self.native_view = 64 if self.win64 else None
        # The view that this build's own programs read.
        self.probe_view = (64 if self.build_arch == 'x64' else 32) if self.win64 else None

    def dll_path(self, arch):
        return self.dirs[arch] + '\\' + MODULE

    # ---- steps

    def probe(self, *args):
        result = self.prefix.wine(self.args.probe, *args)
        if result.returncode != 0:
            self.run.fatal('e2e_probe %s failed (%d): %s' % (' '.join(args), result.returncode,
                                                               result.stderr.strip()))
        return result.stdout.replace('\r', '')

    def query(self, view, *keys):
        """The keys and everything under them, as a program of that registry
        view reads them: {key_lower: (key, {name_lower: (name, type, value)})};
        a missing key is left out. Each view is read by a program of its own
        bitness: under Wine a 64-bit program asking for the 32-bit view does
        not see the keys that both views share."""
        if view is None or view == self.probe_view:
            return self.parse_query(self.probe('regquery', 'native', *keys), '')
        # Debian's wine starts Wine's own programs as 32-bit ones; wine64
        # starts the 64-bit ones.
        loader = 'wine' if view == 32 else WINE64
        found = {}
        for key in keys:
            result = self.prefix.command([loader, 'reg', 'query', 'HKLM\\' + key, '/s'],
                                         stdin=subprocess.DEVNULL)
            if result.returncode == 0:
                found.update(self.parse_query(result.stdout, 'HKEY_LOCAL_MACHINE\\'))
        return found

    @staticmethod
    def parse_query(output, root):
        """Reads the listing of e2e_probe regquery or of reg query /s."""
        found = {}
        current = None
        for line in output.replace('\r', '').split('\n'):
            if not line.strip():
                continue
            if line.startswith('! '):
                current = None
            elif not line.startswith(' '):
                key = line.strip()
                if key.upper().startswith(root.upper()):
                    key = key[len(root):]
                current = (key, {})
                found[key.lower()] = current
            elif current is not None:
                parts = line.strip().split('    ', 2)
                if len(parts) >= 2:
                    name = '' if parts[0] == '(Default)' else parts[0]
                    current[1][name.lower()] = (name, parts[1], parts[2] if len(parts) > 2 else '')
        return found

    def values(self, view, key):
        """The values of one key, or None when it is missing."""
        entry = self.query(view, key).get(key.lower())
        return entry[1] if entry else None

    def check_notified(self, result, who):
        """The shell was told that associations changed. No other process
        hears it under Wine, so the call is read from Wine's own trace of
        shell32, which the run was started with."""
        self.run.check(re.search(r'SHChangeNotify \(0x08000000,', result.stderr) is not None,
                       '%s did not call SHChangeNotify(SHCNE_ASSOCCHANGED)' % who)

    def install(self, settle=True, notify=False):
        """Runs the installer silently; with `settle`, waits until the prefix
        is idle, so that its registry files are written."""
        self.run.step('silent install')
        result = self.prefix.wine(self.args.installer, '/S', debug=NOTIFY_TRACE if notify else None)
        if result.returncode != 0:
            self.run.fatal('the silent install exited with %d' % result.returncode)
        if notify:
            self.check_notified(result, 'the installer')
        if settle:
            self.prefix.wait()

    def uninstall(self, wait_for_copy=False, notify=False):
        """Runs the quiet uninstall command that the uninstall entry names.
        With `notify` the output is read to its end, that is until the
        uninstaller's copy, which inherits it, has ended too."""
        self.run.step('silent uninstall')
        values = self.values(self.native_view, KEY_UNINSTALL) or {}
        command = values.get('quietuninstallstring', ('', '', ''))[2]
        m = re.match(r'^"([^"]+)"\s*(.*)$', command)
        if not m:
            self.run.fatal('no quiet uninstall command to run: %r' % command)
        result = self.prefix.wine(m.group(1), *m.group(2).split(), debug=NOTIFY_TRACE if notify else None,
                                  to_end=notify)
        if result.returncode != 0:
            self.run.fatal('the silent uninstall exited with %d' % result.returncode)
        if notify:
            self.check_notified(result, 'the uninstaller')
        # The uninstaller goes on in a copy of itself in the temporary folder.
        if wait_for_copy:
            self.probe('wait-image', 'Un.exe')
        else:
            self.prefix.wait()

    def check_files(self, extra=0):
        """The installed files; `extra` more in the folder of this build's
        DLL (held copies renamed by a second install)."""
        run = self.run
        run.step('installed files')
        for arch, folder in self.dirs.items():
            unix = self.prefix.unix(folder)
            names = sorted(os.listdir(unix)) if os.path.isdir(unix) else []
            expected = [MODULE] + ([UNINSTALLER] if folder == self.install_dir else [])
            if arch == self.build_arch and extra:
                names = [n for n in names if n in expected] + ['(renamed)'] * (len(names) - len(
                    [n for n in names if n in expected]))
                expected = expected + ['(renamed)'] * extra
            run.check(sorted(names) == sorted(expected), '%s holds %s, not %s' % (folder, names, expected))
            dll = self.prefix.unix(self.dll_path(arch))
            if os.path.isfile(dll):
                run.check(pe_machine(dll) == arch, '%s is a %s DLL, not %s' % (
                    self.dll_path(arch), pe_machine(dll), arch))
                if arch == self.build_arch:
                    with open(dll, 'rb') as a, open(self.args.dll, 'rb') as b:
                        run.check(a.read() == b.read(),
                                  '%s is not the DLL of this build (%s); make dist rebuilds the installer'
                                  % (self.dll_path(arch), self.args.dll))
        if not self.win64:
            run.check(not os.path.exists(self.prefix.unix(PF32)),
                      'a 32-bit system has no Program Files (x86), yet it was made')

    def expected_registry(self):
        """{view: {key_lower: (key, {name_lower: (name, type, value)})}}"""
        expected = {}
        for view, arch in self.views.items():
            keys = {}

            def add(key, *values):
                keys[key.lower()] = (key, {n.lower(): (n, t, v) for n, t, v in values})

            clsid = KEY_CLSID % self.clsid
            add(clsid, ('', 'REG_SZ', DESCRIPTION))
            add(clsid + '\\InprocServer32', ('', 'REG_SZ', self.dll_path(arch)),
                ('ThreadingModel', 'REG_SZ', 'Apartment'))
            add(KEY_HANDLER, ('', 'REG_SZ', self.clsid))
            add(KEY_APPROVED, (self.clsid, 'REG_SZ', DESCRIPTION))
            if view == self.native_view:
                uninstaller = '"%s\\%s"' % (self.install_dir, UNINSTALLER)
                add(KEY_UNINSTALL,
                    ('DisplayName', 'REG_SZ', PRODUCT),
                    ('DisplayVersion', 'REG_SZ', self.args.version),
                    ('Publisher', 'REG_SZ', None),
                    ('UninstallString', 'REG_SZ', uninstaller),
                    ('QuietUninstallString', 'REG_SZ', uninstaller + ' /S'),
                    ('EstimatedSize', 'REG_DWORD', None))
            expected[view] = keys
        return expected

    def check_registry_views(self, expected):
        """Each view holds exactly the expected keys and values, read back as
        a program of that view reads them."""
        run = self.run
        run.step('registry, view by view')
        for view, keys in expected.items():
            label = 'the %s-bit view' % (view or 32)
            found = self.query(view, KEY_CLSID % self.clsid, KEY_HANDLER, KEY_APPROVED, KEY_UNINSTALL)
            for key_lower, (key, values) in keys.items():
                if not run.check(key_lower in found, '%s has no key %s' % (label, key)):
                    continue
                have = found[key_lower][1]
                if key_lower == KEY_APPROVED.lower():
                    # The system's own list: only our value in it matters.
                    have = {n: v for n, v in have.items() if n in values}
                run.check(sorted(have) == sorted(values), '%s: %s holds the values %s, not %s' % (
                    label, key, sorted(n for n, _, _ in have.values()),
                    sorted(n for n, _, _ in values.values())))
                for name_lower, (name, vtype, value) in values.items():
                    if name_lower not in have:
                        continue
                    _, have_type, have_value = have[name_lower]
                    shown = '%s: %s "%s"' % (label, key, name or '(Default)')
                    run.check(have_type == vtype, '%s is a %s, not a %s' % (shown, have_type, vtype))
                    if value is not None:
                        # Paths compare as Windows compares them.
                        same = (have_value.lower() == value.lower() if '\\' in value
                                else have_value == value)
                        run.check(same, '%s is %r, not %r' % (shown, have_value, value))
                    elif vtype == 'REG_SZ':
                        run.check(have_value.strip() != '', '%s is empty' % shown)
            # Below our keys nothing but what the expected set names (the
            # Approved list is the system's and may hold subkeys of others).
            stray = [found[k][0] for k in found if k not in keys and not k.startswith(KEY_APPROVED.lower() + '\\')]
            run.check(not stray, '%s holds keys that were not expected: %s' % (label, stray))
            if KEY_UNINSTALL.lower() in keys and KEY_UNINSTALL.lower() in found:
                self.check_estimated_size(found[KEY_UNINSTALL.lower()][1])

    def check_estimated_size(self, values):
        have = values.get('estimatedsize')
        if not have:
            return
        try:
            kilobytes = int(have[2], 0)
        except ValueError:
            self.run.check(False, 'EstimatedSize %r is no number' % have[2])
            return
        total = 0
        for folder in set(self.dirs.values()):
            unix = self.prefix.unix(folder)
            for name in os.listdir(unix) if os.path.isdir(unix) else []:
                total += os.path.getsize(os.path.join(unix, name))
        self.run.check(abs(kilobytes - total // 1024) <= 4,
                       'EstimatedSize says %d KB, the installed files take %d KB' % (kilobytes, total // 1024))

    def check_registry_diff(self, before, after, expected):
        """The installer wrote what the views showed and nothing else: every
        change between the two readings is one of the expected keys or values
        (or a key above them that it had to make)."""
        run = self.run
        run.step('registry, against the reading before the install')
        added, removed, changed = winereg.diff(before, after, WINE_NOISE)
        allowed_keys, allowed_values = set(), set()
        for keys in expected.values():
            for key_lower, (key, values) in keys.items():
                parts = key_lower.split('\\')
                allowed_keys.update('\\'.join(parts[:n]) for n in range(1, len(parts) + 1))
                allowed_values.update((key_lower, n) for n in values)
        stray = []
        for entry in added:
            root, key, name = entry[0], logical_key(entry[1]).lower(), entry[2]
            ok = root == 'HKLM' and (key in allowed_keys if name is None
                                     else (key, name.lower()) in allowed_values)
            if not ok:
                stray.append(winereg.describe(entry))
        run.check(not stray, 'the installer wrote more than the registration:\n  ' + '\n  '.join(stray))
        run.check(not removed and not changed, 'the installer changed what was there:\n  ' + '\n  '.join(
            winereg.describe(e) for e in removed + changed))
        # Every expected value was really written (in Wine's storage, the
        # 32-bit view's own keys sit under Wow6432Node).
        written = {(logical_key(e[1]).lower(), e[2].lower()) for e in added if e[2] is not None}
        missing = sorted(allowed_values - written)
        run.check(not missing, 'expected values not written: %s' % missing)

    def check_restored(self, before, after, held=()):
        """After the uninstall the registry is as it was before the install.
        The uninstaller's own temporary copy, and any file in `held`, may
        wait in the list of files to remove at the next restart."""
        run = self.run
        run.step('registry after the uninstall')
        added, removed, changed = winereg.diff(before, after, WINE_NOISE, [PENDING])
        left = [winereg.describe(e) for e in added + removed + changed]
        run.check(not left, 'the uninstall left the registry changed:\n  ' + '\n  '.join(left))

        session = after.get((PENDING[0], PENDING[1].lower(), PENDING[2].lower()))
        pending = pending_paths(session[2]) if session else []
        allowed = [h.lower() for h in held]
        stray = [p for p in pending
                 if not re.search(r'\\Temp\\~nsu[^\\]*\.tmp(\\|$)', p, re.I)
                 and p.lower().rstrip('\\') not in allowed]
        run.check(not stray, 'files left for removal at the next restart: %s' % stray)
        return pending

    def check_folders_gone(self):
        for folder in sorted(set(self.dirs.values())):
            self.run.check(not os.path.exists(self.prefix.unix(folder)),
                           '%s is still there: %s' % (folder, sorted(os.listdir(self.prefix.unix(folder)))
                                                      if os.path.isdir(self.prefix.unix(folder)) else ''))

    # ---- the shell host over a prepared tree

    def prepare_tree(self):
        """Short names throughout, so that the short form of a path, which
        the check reads, is the path itself."""
        self.run.step('preparing the tree')
        root = 'C:\\qve2e'
        t = {
            'root': root + '\\tree',
            'live_target': root + '\\targets\\live.txt',
            'yes_target': root + '\\targets\\goneyes.txt',
            'no_target': root + '\\targets\\goneno.txt',
            'moved_from': root + '\\targets\\old\\moved.txt',
            'moved_to': root + '\\targets\\new\\moved.txt',
            'yes_link': root + '\\tree\\dead-yes.lnk',
            'no_link': root + '\\tree\\sub\\dead-no.lnk',
            'live_link': root + '\\tree\\live.lnk',
            'moved_link': root + '\\tree\\sub\\deeper\\moved.lnk',
            'plain': root + '\\tree\\notes.txt',
        }
        for key in ('live_target', 'yes_target', 'no_target', 'moved_from', 'plain'):
            path = self.prefix.unix(t[key])
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(key + '\n')
        for key in ('no_link', 'moved_link'):
            os.makedirs(os.path.dirname(self.prefix.unix(t[key])), exist_ok=True)
        self.probe('link', t['yes_link'], t['yes_target'], t['no_link'], t['no_target'],
                   t['live_link'], t['live_target'], t['moved_link'], t['moved_from'])
        # The targets go: two for good, one to a new place.
        os.remove(self.prefix.unix(t['yes_target']))
        os.remove(self.prefix.unix(t['no_target']))
        os.makedirs(os.path.dirname(self.prefix.unix(t['moved_to'])))
        os.rename(self.prefix.unix(t['moved_from']), self.prefix.unix(t['moved_to']))
        os.rmdir(os.path.dirname(self.prefix.unix(t['moved_from'])))
        with open(self.prefix.unix(t['live_link']), 'rb') as f:
            t['live_bytes'] = f.read()
        return t

    def run_host(self, t):
        run = self.run
        run.step('shell host')
        if not os.path.isfile(self.args.host):
            run.fatal('the shell host %s is not built' % self.args.host)
        started = time.monotonic()
        result = self.prefix.wine(self.args.host, '--pick', PRODUCT, '--start',
                                  '--yes', 'dead-yes.lnk', '--no', 'dead-no.lnk',
                                  '--resolve', '%s=%s' % (t['moved_from'], t['moved_to']),
                                  t['root'])
        output = result.stdout.replace('\r', '')
        print('host output (%.1f s):\n%s' % (time.monotonic() - started, output.rstrip()), flush=True)
        run.check(result.returncode == 0, 'the shell host exited with %d: %s' % (
            result.returncode, result.stderr.strip()[-2000:]))
        events = [tuple(line.split(': ', 1)) for line in output.split('\n') if ': ' in line]

        def lines(kind):
            return [d for k, d in events if k == kind]

        dll = self.dll_path(self.build_arch)
        run.check(any(self.clsid.lower() in d.lower() and dll.lower() in d.lower() for d in lines('handler')),
                  'the host did not find the handler %s served by %s' % (self.clsid, dll))
        run.check(any(HELP_TEXT in d for d in lines('help')), 'no help text %r shown' % HELP_TEXT)
        boxes = lines('box')
        boxes = [b for b in boxes if not b.startswith('open ')]
        yes = [b for b in boxes if t['yes_link'].lower() in b.lower()]
        no = [b for b in boxes if t['no_link'].lower() in b.lower()]
        run.check(len(boxes) == 2, 'two warning boxes expected, %d answered: %s' % (len(boxes), boxes))
        run.check(len(yes) == 1 and re.search(r'-> Yes\b', yes[0]) is not None,
                  'the box about %s was not answered Yes: %s' % (t['yes_link'], yes))
        run.check(len(no) == 1 and re.search(r'-> No\b', no[0]) is not None,
                  'the box about %s was not answered No: %s' % (t['no_link'], no))
        for b in boxes:
            run.check(b.startswith('"%s"' % PRODUCT) and 'Unable to locate :' in b,
                      'a box that is not the warning about a dead shortcut: %s' % b)
        run.check(any(d.startswith('end IDOK') for d in lines('dialog')),
                  'the scan dialog did not end by itself with IDOK')

    def check_tree(self, t):
        run = self.run
        run.step('the tree after the scan')
        exists = lambda key: os.path.exists(self.prefix.unix(t[key]))
        run.check(not exists('yes_link'), '%s (answered Yes) is still there' % t['yes_link'])
        run.check(exists('no_link'), '%s (answered No) is gone' % t['no_link'])
        run.check(exists('live_link'), '%s (live) is gone' % t['live_link'])
        run.check(exists('plain'), '%s (no shortcut) is gone' % t['plain'])
        run.check(exists('live_target') and exists('moved_to'), 'a target file is gone')
        if exists('live_link'):
            with open(self.prefix.unix(t['live_link']), 'rb') as f:
                run.check(f.read() == t['live_bytes'], '%s was rewritten' % t['live_link'])
        if exists('moved_link'):
            target = self.probe('target', t['moved_link']).strip()
            run.check(target.lower() == t['moved_to'].lower(),
                      '%s points at %r, not at the moved target %s' % (t['moved_link'], target, t['moved_to']))
        else:
            run.check(False, '%s (resolved) is gone' % t['moved_link'])

    # ---- scenarios

    @contextlib.contextmanager
    def hold(self, dll):
        """Keeps `dll` loaded in a process of the prefix while the block runs.
        With any DLL this also keeps the prefix's wineserver and services up,
        so that the programs started meanwhile start at once."""
        holder = subprocess.Popen(['wine', self.args.probe, 'hold', dll], env=self.prefix.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, errors='replace')
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in holder.stdout] + [lines.put(None)],
                         daemon=True).start()
        try:
            try:
                first = lines.get(timeout=BOUND)
            except queue.Empty:
                first = None
            if first is None or first.strip() != 'loaded':
                holder.kill()
                self.run.fatal('the holder did not load %s: %r %s' % (dll, first, holder.stderr.read()))
            yield
        finally:
            holder.stdin.close()
            try:
                holder.wait(timeout=BOUND)
            except subprocess.TimeoutExpired:
                holder.kill()
                holder.wait()
        self.run.check(holder.returncode == 0, 'the holder of %s ended with %s' % (dll, holder.returncode))

    def common_start(self, notify=False):
        """A fresh prefix, the silent install and its checks. Returns the
        registry as it was before the install."""
        run = self.run
        run.step('fresh %s prefix' % self.prefix.arch)
        self.prefix.boot()
        self.clsid = self.probe('clsid').strip()
        run.check(re.match(r'^\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$', self.clsid) is not None,
                  'the class identifier %r is not in registry form' % self.clsid)
        self.prefix.wait()
        before = self.prefix.registry()
        self.install(notify=notify)
        installed = self.prefix.registry()
        self.check_files()
        with self.hold('kernel32.dll'):
            expected = self.expected_registry()
            self.check_registry_views(expected)
            self.check_registry_diff(before, installed, expected)
            run.step('activation through COM')
            module = self.probe('activate').strip()
            dll = self.dll_path(self.build_arch)
            run.check(module.lower() == dll.lower(), 'COM loaded the handler from %r, not from %s' % (module, dll))
        return before

    def main_flow(self):
        before = self.common_start(notify=True)
        with self.hold('kernel32.dll'):
            tree = self.prepare_tree()
            self.run_host(tree)
            self.check_tree(tree)
        self.uninstall(notify=True)
        self.check_restored(before, self.prefix.registry())
        self.check_folders_gone()

    def in_use_flow(self):
        """Explorer holds the DLL while the product is installed again and
        while it is uninstalled."""
        run = self.run
        before = self.common_start()
        held = self.dll_path(self.build_arch)
        folder = self.prefix.unix(self.dirs[self.build_arch])
        run.step('installing again while %s is loaded' % held)
        with self.hold(held):
            self.install(settle=False)
            # The held copy is renamed and waits for the restart; the new one
            # stands under the DLL's own name.
            renamed = sorted(set(os.listdir(folder)) - {MODULE, UNINSTALLER})
            run.check(len(renamed) == 1 and os.path.isfile(os.path.join(folder, MODULE)),
                      'after installing over a held DLL %s holds %s' % (folder, sorted(os.listdir(folder))))
            renamed = [self.dirs[self.build_arch] + '\\' + name for name in renamed]
            with self.hold('kernel32.dll'):
                self.check_files(extra=len(renamed))
                self.check_registry_views(self.expected_registry())
            run.step('uninstalling while the new %s is loaded' % held)
            with self.hold(held):
                self.uninstall(wait_for_copy=True)
                # The registration is gone at once, whatever the file does.
                for view in self.views:
                    left = self.query(view, KEY_CLSID % self.clsid, KEY_HANDLER, KEY_UNINSTALL)
                    run.check(not left, 'the %s-bit view still holds %s' % (
                        view or 32, sorted(k for k, _ in left.values())))
                for arch, other in self.dirs.items():
                    if other != self.dirs[self.build_arch]:
                        run.check(not os.path.exists(self.prefix.unix(other)),
                                  '%s (not in use) is still there' % other)
                run.check(not os.path.exists(os.path.join(folder, UNINSTALLER)),
                          'the uninstaller itself is still there')
        self.prefix.wait()
        waiting = [held, self.dirs[self.build_arch]] + renamed
        pending = self.check_restored(before, self.prefix.registry(), held=waiting)
        for path in waiting:
            if os.path.exists(self.prefix.unix(path)):
                run.check(any(p.lower().rstrip('\\') == path.lower() for p in pending),
                          '%s is still there and not listed for removal at the next restart' % path)
        run.step('restart')
        self.prefix.restart()
        self.check_folders_gone()
        self.check_restored(before, self.prefix.registry())


@contextlib.contextmanager
def own_display():
    """An X server of the scenario's own. The scenario's prefix boots a Wine
    desktop of its own, with a wineserver of its own, and two desktops on
    one X server step on each other's windows; so the suite's other programs
    keep the session's display to themselves. With QUORVANE_DISPLAY (a
    person's own display, to watch) the session's display is used."""
    if os.environ.get('QUORVANE_DISPLAY') or shutil.which('Xvfb') is None:
        yield os.environ.get('DISPLAY', '')
        return
    read_end, write_end = os.pipe()
    server = subprocess.Popen(['Xvfb', '-displayfd', str(write_end), '-screen', '0', '1024x768x24',
                               '-nolisten', 'tcp'], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        number = b''
        with os.fdopen(read_end, 'rb') as answer:
            number = answer.readline().strip()
        if not number.isdigit():
            raise Fatal('Xvfb did not start')
        yield ':' + number.decode()
    finally:
        server.terminate()
        try:
            server.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--scenario', required=True,
                        choices=['Win32', 'Wow64', 'Win64', 'Win32InUse', 'Win64InUse'])
    parser.add_argument('--installer', required=True)
    parser.add_argument('--version', required=True)
    parser.add_argument('--dll', required=True, help="this build's trevasol.dll")
    parser.add_argument('--host', required=True, help="this build's shellhost.exe")
    parser.add_argument('--probe', required=True, help="this build's e2e_probe.exe")
    parser.add_argument('--work', required=True, help='a folder of its own for the prefix')
    args = parser.parse_args()
    for name in ('installer', 'dll', 'host', 'probe', 'work'):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    if not os.path.isfile(args.installer):
        print('SKIP: no installer at %s; `make dist` (or `make test`) builds it' % args.installer)
        return SKIP
    if not os.environ.get('DISPLAY'):
        print('FAIL: no DISPLAY; run the suite through tests/run-suite.sh')
        return 1
    for path in (args.dll, args.probe):
        if not os.path.isfile(path):
            print('FAIL: %s is not built' % path)
            return 1

    run = Run(args.scenario)
    with own_display() as display:
        os.environ['DISPLAY'] = display
        return run_scenario(args, run)


def run_scenario(args, run):
    scenario = Scenario(args, run)
    started = time.monotonic()
    try:
        if args.scenario.endswith('InUse'):
            scenario.in_use_flow()
        else:
            scenario.main_flow()
    except Fatal as e:
        if str(e) not in run.failures:
            run.check(False, str(e))
    finally:
        scenario.prefix.end()
        if run.failures and os.environ.get('QUORVANE_E2E_KEEP'):
            print('prefix kept at %s' % scenario.prefix.path)
        else:
            shutil.rmtree(args.work, ignore_errors=True)
    print('%s: %s in %.1f s' % (args.scenario, 'FAILED' if run.failures else 'passed', time.monotonic() - started))
    return 1 if run.failures else 0


if __name__ == '__main__':
    sys.exit(main())
