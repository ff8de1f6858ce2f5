#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the release build into a staging folder, builds the Debian package
# with CPack, checks its fields, file list and copyright file, runs lintian on
# it, unpacks it and runs the packaged programs through a round trip.
#   package_check.sh BUILD_DIR
set -eu
build=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

files="usr/bin/brikk
usr/bin/debrikk
usr/share/doc/brikk/README.md
usr/share/doc/brikk/brikk.magic
usr/share/doc/brikk/copyright
usr/share/doc/brikk/format.md
usr/share/man/man1/brikk.1.gz
usr/share/man/man1/debrikk.1.gz"

DESTDIR="$scratch/staged" cmake --install "$build" --prefix /usr > /dev/null
staged=$(cd "$scratch/staged" && find . -type f | sed 's|^\./||' | sort)
[ "$staged" = "$files" ] || { echo "cmake --install put:"; echo "$staged"; exit 1; }
echo "install: $(echo "$files" | wc -l) files under DESTDIR and --prefix"

(cd "$build" && cpack -G DEB > "$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$build"/brikk_*_amd64.deb "$build"/brikk_*.deb 2>/dev/null | head -1)
field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^project(brikk$//; s/^ *VERSION \([0-9.]*\)$/\1/p' "$(dirname "$0")/../CMakeLists.txt")
[ "$(field Package)" = brikk ] || { echo "Package: $(field Package)"; exit 1; }
[ "$(field Version)" = "$version" ] || { echo "Version: $(field Version), project says $version"; exit 1; }
[ "$(field Section)" = utils ] || { echo "Section: $(field Section)"; exit 1; }
[ -n "$(field Maintainer)" ] || { echo "no Maintainer"; exit 1; }
field Description | grep -q 'LZO1X' || { echo "Description: $(field Description)"; exit 1; }
field Depends | grep -q 'liblzo2-2' || { echo "Depends lacks the LZO runtime: $(field Depends)"; exit 1; }
listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./||' | sort)
[ "$listed" = "$files" ] || { echo "package holds:"; echo "$listed"; exit 1; }
echo "package: $(basename "$deb"), Depends: $(field Depends)"

# The copyright file in Debian's machine-readable format, naming the licence
# of every file.
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/brikk/copyright)
for line in "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
            "Files: *" "License: GPL-2+" "Copyright: 2026 the brikk authors"; do
    printf '%s\n' "$copyright" | grep -qxF "$line" || { echo "copyright lacks: $line"; exit 1; }
done
# lintian has nothing to say about the copyright file or the man pages; what
# else it says is printed.
lintian --tag-display-limit 0 "$deb" > "$scratch/lintian.log" 2>&1 || true
if grep -E 'copyright|manpage|manual-page|man-page' "$scratch/lintian.log"; then
    echo "lintian: the lines above are about the copyright file or the man pages"; exit 1
fi
echo "lintian: nothing about the copyright file or the man pages; it says:"
sed 's/^/  /' "$scratch/lintian.log"

dpkg-deb -x "$deb" "$scratch/root"
cd "$scratch"
seq 1 20000 > data.txt
"$scratch/root/usr/bin/brikk" data.txt > /dev/null
"$scratch/root/usr/bin/debrikk" data.lzo restored.txt > /dev/null
cmp data.txt restored.txt
echo "package: the packaged programs restore a file byte for byte"
