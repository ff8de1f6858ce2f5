#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A slow disk for tests: shows the folder ROOT at MOUNT, and takes the
bytes written to it at RATE bytes a second, as a slow network or USB disk
does. Each write's offset and length is appended to LOG as it completes.

    slow_fuse.py ROOT MOUNT RATE LOG

Returns once the file system is mounted; the server goes on in the
background until it is unmounted (umount, or fusermount -u)."""
import errno
import os
import sys
import time

import fusepy


class SlowDisk(fusepy.Operations):
    def __init__(self, root, rate, log):
        self.root = root
        self.rate = rate
        self.log = log

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def getattr(self, path, fh=None):
        st = os.lstat(self._path(path)) if fh is None else os.fstat(fh)
        return {key: getattr(st, key) for key in (
            "st_mode", "st_nlink", "st_uid", "st_gid", "st_size",
            "st_atime", "st_mtime", "st_ctime")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise fusepy.FuseOSError(errno.EACCES)

    def open(self, path, flags):
        return os.open(self._path(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._path(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        time.sleep(len(data) / self.rate)
        written = os.pwrite(fh, data, offset)
        with open(self.log, "a") as log:
            log.write(f"{offset} {written}\n")
        return written

    def truncate(self, path, length, fh=None):
        if fh is None:
            os.truncate(self._path(path), length)
        else:
            os.ftruncate(fh, length)

    def unlink(self, path):
        os.unlink(self._path(path))

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def utimens(self, path, times=None):
        os.utime(self._path(path), times)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    root, mount, rate, log = sys.argv[1:]
    fusepy.FUSE(SlowDisk(os.path.abspath(root), float(rate), os.path.abspath(log)),
                mount, foreground=False, nothreads=True, big_writes=True)


if __name__ == "__main__":
    main()
