#!/usr/bin/env bash
# Builds the package from a clean copy of the source tree (what a fresh clone
# holds), then the same build at a higher version for the upgrade test, and
# a stand-in for the released 0.1.0 for the test of the upgrade from it.
set -euo pipefail
source=$1 WORK=$2 SANITIZE=${3:-}
. "$(dirname "$0")/common.sh"
require_package_machine

rm -rf "$WORK"
mkdir -p "$WORK/tree" "$WORK/debs/current" "$WORK/debs/upgrade" "$WORK/debs/0.1.0"
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
    # Tracked and new files as they stand, without build folders or run data.
    git -C "$source" ls-files -z --cached --others --exclude-standard |
        (cd "$source" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
        tar -C "$source" --null -T - -cf - | tar -C "$WORK/tree" -xf -
else
    cp -a "$source/." "$WORK/tree"
    rm -rf "$WORK"/tree/build* "$WORK/tree/var"
fi

export PACKAGE_BUILD_DIR=$WORK/build
# The suite runs beside other tests: the package build takes JOBS (2 unless set).
export JOBS=${JOBS:-2}
deb=$("$WORK/tree/scripts/package")
mv "$deb" "$WORK/debs/current/"
version=$(dpkg-deb -f "$WORK"/debs/current/*.deb Version)
# The same build again at a higher version: only the package is made anew.
deb=$("$WORK/tree/scripts/package" -DCORVISK_PACKAGE_VERSION="$version+1")
mv "$deb" "$WORK/debs/upgrade/"
ls -l "$WORK"/debs/*/

# 0.1.0 as an upgrade meets it: its maintainer scripts and its settings (kept
# in 0.1.0/), around this build's programs, which the upgrade replaces.
old=$WORK/old-package
rm -rf "$old"
dpkg-deb -R "$WORK"/debs/current/*.deb "$old"
cp "$(dirname "$0")"/0.1.0/postinst "$(dirname "$0")"/0.1.0/prerm "$(dirname "$0")"/0.1.0/postrm "$old/DEBIAN/"
cp "$(dirname "$0")"/0.1.0/corvisk.json "$old/etc/corvisk/corvisk.json"
sed -i 's/^Version: .*/Version: 0.1.0/' "$old/DEBIAN/control"
(cd "$old" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$old" "$WORK/debs/0.1.0/corvisk_0.1.0_$(dpkg-deb -f "$WORK"/debs/current/*.deb Architecture).deb" >/dev/null
rm -rf "$old"
dpkg --compare-versions 0.1.0 lt "$version" || fail "the version $version is not above 0.1.0"
