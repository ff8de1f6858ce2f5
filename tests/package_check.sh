#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the release build into staging folders, once as the package lays
# it out and once with the README's own lines for /usr/local (install,
# `file` with the magic fragment, uninstall), builds the Debian package with
# CPack under the name the README gives it, checks its fields,
# file list, copyright file and changelog, the links of the installed
# documents and the programs' hardening, runs lintian on it, builds it again
# from a copy of the sources in another folder and compares the two, unpacks
# it and runs the packaged programs through a round trip.
#   package_check.sh BUILD_DIR
set -eu
build=$(realpath "$1")
source_dir=$(realpath "$(dirname "$0")/..")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

files="usr/bin/brikk
usr/bin/debrikk
usr/share/doc/brikk/README.md
usr/share/doc/brikk/brikk.magic
usr/share/doc/brikk/changelog.gz
usr/share/doc/brikk/copyright
usr/share/doc/brikk/format.md
usr/share/doc/brikk/guarantees.md
usr/share/doc/brikk/lzo1x-stream.md
usr/share/doc/brikk/stream-decoder/check_decoder.c
usr/share/doc/brikk/stream-decoder/restore.c
usr/share/doc/brikk/stream-decoder/stream_decoder.c
usr/share/doc/brikk/stream-decoder/stream_decoder.h
usr/share/man/man1/brikk.1.gz
usr/share/man/man1/debrikk.1.gz"

# The programs the package is made from carry none of the tests' hooks.
for program in brikk/brikk debrikk/debrikk; do
    if nm -C "$build/$program" | grep -E 'set_call_hook|set_mapping_threshold|set_helper_use|set_disposition_hook|files_mapped'; then
        echo "$program carries the tests' hooks above"; exit 1
    fi
done
echo "programs: no test hook"

DESTDIR="$scratch/staged" cmake --install "$build" --prefix /usr > /dev/null
staged=$(cd "$scratch/staged" && find . -type f | sed 's|^\./||' | sort)
[ "$staged" = "$files" ] || { echo "cmake --install put:"; echo "$staged"; exit 1; }
echo "install: $(echo "$files" | wc -l) files under DESTDIR and --prefix"

# Every relative link of an installed document leads to an installed file.
for page in "$scratch"/staged/usr/share/doc/brikk/*.md; do
    for target in $(grep -o '\](\([^)]*\))' "$page" | sed 's/^](//; s/)$//; s/#.*//' | grep -v '://' | grep -v '^$' || true); do
        [ -e "$(dirname "$page")/$target" ] || { echo "$(basename "$page") links $target, not installed"; exit 1; }
    done
done
echo "documents: every relative link leads to an installed file"

# The stream decoder and its check build from where they are installed,
# warning free.
for file in stream_decoder check_decoder; do
    cc -std=c89 -Wall -Wextra -Wconversion -pedantic -Werror \
        -c "$scratch/staged/usr/share/doc/brikk/stream-decoder/$file.c" -o "$scratch/$file.o"
done
echo "documents: the installed stream decoder and its check build where they are"

# The README's lines for /usr/local, run as written but for sudo, with
# DESTDIR set and the build folder's path, into a staging folder that has
# /usr/local/bin and /usr/local/share/man already, as a system has them:
# the install, and the uninstall target with the same DESTDIR.
readme=$source_dir/README.md
line() {  # the README's line that holds $1, as run here
    grep -F -m 1 -- "$1" "$readme" |
        sed "s/ *# uninstall\$//; s/^  *//; s/^sudo //; s/| sudo /| /g; s|build/release/|$build/|g; s|build/release |$build |g"
}
local_root=$scratch/local
mkdir -p "$local_root/usr/local/bin" "$local_root/usr/local/share/man"
before=$(cd "$local_root" && find . -mindepth 1 | sort)
install_line=$(line 'cmake --install build/release --prefix /usr/local')
[ -n "$install_line" ] || { echo "the README has no install line for /usr/local"; exit 1; }
rm -f "$build/install_folders.txt"
(cd "$source_dir" && export DESTDIR="$local_root" && eval "$install_line" > /dev/null)
local_files=$(cd "$local_root/usr/local" && find . -type f | sed 's|^\./||' | sort)
[ "$local_files" = "$(echo "$files" | sed 's|^usr/||')" ] ||
    { echo "the README's install put:"; echo "$local_files"; exit 1; }
# The man pages name the documents where this install put them.
for page in brikk debrikk; do
    named=$(zcat "$local_root/usr/local/share/man/man1/$page.1.gz" | grep -o '/[^\\ ]*/guarantees\.md' | head -1)
    [ "$named" = /usr/local/share/doc/brikk/guarantees.md ] && [ -f "$local_root$named" ] ||
        { echo "$page.1, installed under /usr/local, names ${named:-no document}"; exit 1; }
done
# The magic line, with the fragment the README names for this prefix,
# names a container.
seq 1 20000 > "$scratch/numbers.txt"
"$local_root/usr/local/bin/brikk" "$scratch/numbers.txt" "$scratch/some.lzo" > /dev/null
magic_line=$(grep -o 'file -m /usr/share/doc/brikk/brikk.magic:[^`]*' "$readme" | head -1)
[ -n "$magic_line" ] || { echo "the README has no magic line"; exit 1; }
grep -qF '`/usr/local/share/doc/brikk/brikk.magic`' "$readme" || { echo "the README names no fragment for /usr/local"; exit 1; }
(cd "$scratch" && eval "$(echo "$magic_line" | sed "s|/usr/share/doc/|$local_root/usr/local/share/doc/|")") | grep -q 'brikk LZO1X container' ||
    { echo "the README's magic line for /usr/local does not name a container"; exit 1; }
# The uninstall line removes every file and the folders the install made,
# and nothing else.
uninstall=$(line 'cmake --build build/release --target uninstall')
[ -n "$uninstall" ] || { echo "the README has no uninstall line"; exit 1; }
(cd "$source_dir" && export DESTDIR="$local_root" && eval "$uninstall" > /dev/null)
after=$(cd "$local_root" && find . -mindepth 1 | sort)
[ "$after" = "$before" ] || { echo "after the README's uninstall line:"; echo "$after"; exit 1; }
echo "README: its /usr/local lines install, name a container with file, and uninstall, leaving the folders that were there"

# The README's package lines, as written but for sudo and the build folder's
# path, where an older version's package was left: its apt line takes the
# one package this version makes, whatever its number and architecture.
touch "$build/brikk_0.0.1_amd64.deb" "$build/brikk_0.0.1_arm64.deb"
cpack_line=$(line 'cpack -G DEB')
[ -n "$cpack_line" ] || { echo "the README has no cpack line"; exit 1; }
(cd "$source_dir" && eval "$cpack_line" > "$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; exit 1; }
version=$(sed -n '1s/^brikk (\([0-9.]*\)).*/\1/p' "$source_dir/CHANGELOG")
apt_glob=$(grep -o 'apt install \./build/release/[^ `]*\.deb' "$readme" | sed 's|.*/||')
[ -n "$apt_glob" ] || { echo "the README has no apt line"; exit 1; }
# shellcheck disable=SC2086
set -- "$build"/$apt_glob
[ $# -eq 1 ] && [ -f "$1" ] || { echo "the README's apt line takes: $*"; exit 1; }
deb=$1
case $(basename "$deb") in brikk_"$version"_*.deb) ;; *) echo "the README's apt line takes $deb"; exit 1 ;; esac
field() { dpkg-deb -f "$deb" "$1"; }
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
            "Files: *" "License: GPL-2+" "Copyright: 2026 the brikk authors" \
            "Files: docs/stream-decoder/*" "License: 0BSD"; do
    printf '%s\n' "$copyright" | grep -qxF "$line" || { echo "copyright lacks: $line"; exit 1; }
done
# The changelog is the repository's, newest entry first.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/brikk/changelog.gz | gunzip |
    cmp - "$source_dir/CHANGELOG" || { echo "the packaged changelog is not CHANGELOG"; exit 1; }

# lintian, every tag shown: nothing but the misspellings of the programs'
# fixed messages ("formated", "outputing") and the notice that it runs as root.
lintian -I -E --pedantic --tag-display-limit 0 "$deb" > "$scratch/lintian.log" 2>&1 || true
unexpected=$(grep -vE '^[IWEPX]: brikk: spelling-error-in-binary (formated formatted|outputing outputting) \[usr/bin/(de)?brikk\]$' "$scratch/lintian.log" |
    grep -viE 'running with root privileges' || true)
if [ -n "$unexpected" ]; then
    echo "lintian says:"; cat "$scratch/lintian.log"; exit 1
fi
echo "lintian: nothing but the fixed messages' spellings:"
sed 's/^/  /' "$scratch/lintian.log"

# The same commit built in another folder gives the same package, also
# where dpkg-shlibdeps is missing (here hidden from the build): its Depends
# is then the build's own, and must be what dpkg-shlibdeps gave.
mkdir "$scratch/again"
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard 2>/dev/null | xargs -0 cp --parents -t "$scratch/again") ||
    cp -r "$source_dir/." "$scratch/again"
rm -rf "$scratch/again/build"
epoch=$(cd "$source_dir" && git log -1 --format=%ct 2>/dev/null || true)
# The copy is outside git: it is given the commit's time as a packager would.
(cd "$scratch/again" && if [ -n "$epoch" ]; then export SOURCE_DATE_EPOCH="$epoch"; fi &&
    cmake -S . -B out -DCMAKE_BUILD_TYPE=Release -DBRIKK_HARDEN=ON -DBRIKK_TESTS=OFF \
        -DDPKG_SHLIBDEPS="$scratch/hidden/dpkg-shlibdeps" > /dev/null &&
    cmake --build out -j "$(nproc)" > /dev/null && cd out && cpack -G DEB > /dev/null 2>&1)
again=$(ls "$scratch"/again/out/brikk_*.deb | head -1)
dpkg-deb -f "$again" Depends | grep -q 'liblzo2-2' ||
    { echo "without dpkg-shlibdeps, Depends lacks the LZO runtime: $(dpkg-deb -f "$again" Depends)"; exit 1; }
cmp "$deb" "$again" || { echo "two builds of one commit (the second without dpkg-shlibdeps) give different packages"; exit 1; }
echo "package: built again in another folder without dpkg-shlibdeps, byte for byte the same"

dpkg-deb -x "$deb" "$scratch/root"
cd "$scratch"
seq 1 20000 > data.txt
"$scratch/root/usr/bin/brikk" data.txt > /dev/null
"$scratch/root/usr/bin/debrikk" data.lzo restored.txt > /dev/null
cmp data.txt restored.txt
echo "package: the packaged programs restore a file byte for byte"
for page in brikk debrikk; do
    named=$(zcat "$scratch/root/usr/share/man/man1/$page.1.gz" | grep -o '/[^\\ ]*/guarantees\.md' | head -1)
    [ "$named" = /usr/share/doc/brikk/guarantees.md ] && [ -f "$scratch/root$named" ] ||
        { echo "the packaged $page.1 names ${named:-no document}"; exit 1; }
done
magic_line=$(grep -o 'file -m /usr/share/doc/brikk/brikk.magic:[^`]*' "$readme" | head -1)
eval "$(echo "$magic_line" | sed "s|/usr/share/doc/|$scratch/root/usr/share/doc/|; s|some\.lzo|data.lzo|")" | grep -q 'brikk LZO1X container' ||
    { echo "the README's magic line for the package does not name a container"; exit 1; }
# The stream page's commands where the package put it.
sed -n '/^## Reading a container with the decoder/,/^## /p' "$scratch/root/usr/share/doc/brikk/lzo1x-stream.md" |
    awk '/^```sh$/ {inside = 1; next} inside && /^```$/ {exit} inside' > page.sh
(cd "$scratch/root/usr/share/doc/brikk" && PATH="$scratch/root/usr/bin:$PATH" TMPDIR="$scratch" sh -eu "$scratch/page.sh" > /dev/null) ||
    { echo "the installed stream page's commands fail"; exit 1; }
echo "package: the README's magic line and the installed stream page's commands work"
