// The volume a target lies on: the root of its path, and whether that root
// can be read now. A target whose volume is not there (a disk out of its
// drive, a drive that is gone, a server off the network, a share that is
// not offered) may be there again once the volume is back, so it is no
// evidence that the target itself has gone.
#ifndef QUORVANE_SCAN_VOLUME_H
#define QUORVANE_SCAN_VOLUME_H

#include "../base/module.h"

// The root of the volume a path lies on, ending in a backslash, written to
// `root` (MAX_PATH characters): E:\ for a drive letter, \\server\share\ for a
// UNC path, the same after \\?\ or \\.\ (\\?\E:\, \\?\UNC\server\share\),
// and \\?\Volume{GUID}\ for a volume's own name. Returns its length, or 0 when
// the path has no root that names a volume (a relative path, another device).
int VolumeRoot(const char *path, char *root);
// Whether the path lies on a volume that is not there now: it has a root,
// and that root cannot be read. Each root found unreadable is kept in
// `scan` (when there is one, and memory for it) and not looked at again in
// that scan.
BOOL IsOnAbsentVolume(ScanState *scan, const char *path);
// Whether the path's root is one that `scan` already found unreadable. It
// asks the system nothing.
BOOL IsOnKnownAbsentVolume(const ScanState *scan, const char *path);

#endif
