"""Prints where the Python package goes under an installation prefix, relative to the prefix.

Usage: install_site_dir.py PREFIX

The interpreter's own search path is preferred, so that `cmake --install` into a prefix this
interpreter already looks in (/usr/local on Debian: lib/python3.X/dist-packages) gives a package
it imports as it is; any other prefix gets the standard layout lib/python3.X/site-packages.
"""

import os
import sys
import sysconfig


def site_dir(prefix):
    prefix = os.path.realpath(prefix)
    for entry in sys.path:
        if os.path.basename(entry) not in ("site-packages", "dist-packages"):
            continue
        relative = os.path.relpath(os.path.realpath(entry), prefix)
        # Directly under the prefix's lib, not in a prefix nested inside it (/usr/local in /usr).
        if relative.split(os.sep)[0] in ("lib", "lib64"):
            return relative
    variables = {"base": prefix, "platbase": prefix}
    return os.path.relpath(sysconfig.get_path("platlib", "posix_prefix", variables), prefix)


if __name__ == "__main__":
    print(site_dir(sys.argv[1]))
