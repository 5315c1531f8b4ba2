"""Reads the registry files of a Wine prefix (system.reg, user.reg) as they
stand once the prefix's wineserver has ended, and compares two readings.

Entries are (root, key, value name) -> value text. Key names are lower-cased
for comparison (the registry ignores case) but kept as written for reports.
Every key is also an entry of its own, with value name None: Wine writes
only keys that hold values or nothing at all, so the keys above them are
added here from their names.
"""
import os
import re

ROOTS = {'system.reg': 'HKLM', 'user.reg': 'HKCU'}


def _unescape_key(text):
    return text.replace('\\\\', '\\')


def read_prefix(prefix):
    """Returns {(root, key_lower, name_lower_or_None): (key, name, value)}."""
    entries = {}
    for filename, root in ROOTS.items():
        path = os.path.join(prefix, filename)
        with open(path, encoding='utf-8', errors='surrogateescape') as f:
            lines = f.read().split('\n')
        key = None
        pending = ''
        for raw in lines:
            line = pending + raw
            pending = ''
            if line.endswith('\\') and key is not None and not line.startswith('['):
                # A value continued on the next line.
                pending = line[:-1]
                continue
            if line.startswith('['):
                m = re.match(r'\[(.*)\](?: \d+)?$', line)
                if not m:
                    continue
                key = _unescape_key(m.group(1))
                parts = key.split('\\')
                for n in range(1, len(parts) + 1):
                    name = '\\'.join(parts[:n])
                    entries.setdefault((root, name.lower(), None), (name, None, None))
            elif key is None or not line or line.startswith(('#', ';', 'WINE REGISTRY')):
                continue
            elif line.startswith('@='):
                entries[(root, key.lower(), '')] = (key, '', line[2:])
            elif line.startswith('"'):
                m = re.match(r'"((?:[^"\\]|\\.)*)"=(.*)$', line)
                if m:
                    name = m.group(1).replace('\\"', '"').replace('\\\\', '\\')
                    entries[(root, key.lower(), name.lower())] = (key, name, m.group(2))
    return entries


def diff(before, after, ignore=(), ignore_values=()):
    """Added, removed and changed entries, each a sorted list of
    (root, key, name, old, new). Left out: entries of a key that matches one
    of the `ignore` regular expressions (on 'ROOT\\key', case-insensitive),
    and the values named in `ignore_values` as (root, key, name)."""
    patterns = [re.compile(p, re.I) for p in ignore]
    skipped = {(r, k.lower(), n.lower()) for r, k, n in ignore_values}

    def kept(k):
        full = k[0] + '\\' + k[1]
        return k not in skipped and not any(p.search(full) for p in patterns)

    added, removed, changed = [], [], []
    for k in after.keys() - before.keys():
        if kept(k):
            key, name, value = after[k]
            added.append((k[0], key, name, None, value))
    for k in before.keys() - after.keys():
        if kept(k):
            key, name, value = before[k]
            removed.append((k[0], key, name, value, None))
    for k in after.keys() & before.keys():
        if kept(k) and before[k][2] != after[k][2]:
            key, name, value = after[k]
            changed.append((k[0], key, name, before[k][2], value))
    order = lambda e: (e[0], e[1].lower(), e[2] is not None, (e[2] or '').lower())
    return sorted(added, key=order), sorted(removed, key=order), sorted(changed, key=order)


def string_value(text):
    """The text of a string value as Wine writes it (str(N):"..." or "..."),
    with its escapes undone; NULs stay in for multi-strings."""
    m = re.match(r'^(?:str\(\d+\):)?"(.*)"$', text, re.S)
    if not m:
        return None
    body, out, i = m.group(1), [], 0
    escapes = {'\\': '\\', '"': '"', '0': '\0', 'n': '\n', 'r': '\r', 't': '\t'}
    while i < len(body):
        c = body[i]
        if c == '\\' and i + 1 < len(body):
            nxt = body[i + 1]
            if nxt == 'x':
                h = re.match(r'[0-9a-fA-F]{1,4}', body[i + 2:])
                if h:
                    out.append(chr(int(h.group(0), 16)))
                    i += 2 + len(h.group(0))
                    continue
            out.append(escapes.get(nxt, nxt))
            i += 2
            continue
        out.append(c)
        i += 1
    return ''.join(out)


def describe(entry):
    root, key, name, old, new = entry
    where = root + '\\' + key
    if name is None:
        return '[' + where + ']'
    shown = '@' if name == '' else '"' + name + '"'
    if old is not None and new is not None:
        return '[%s] %s: %s -> %s' % (where, shown, old, new)
    return '[%s] %s=%s' % (where, shown, new if new is not None else old)
