#!/usr/bin/env bash
# Builds the package from a clean copy of the source tree (what a fresh clone
# holds), then the same build at a higher version for the upgrade test.
set -euo pipefail
source=$1 WORK=$2 SANITIZE=${3:-}
. "$(dirname "$0")/common.sh"
require_package_machine

rm -rf "$WORK"
mkdir -p "$WORK/tree" "$WORK/debs/current" "$WORK/debs/upgrade"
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
deb=$("$WORK/tree/scripts/package")
mv "$deb" "$WORK/debs/current/"
version=$(dpkg-deb -f "$WORK"/debs/current/*.deb Version)
# The same build again at a higher version: only the package is made anew.
deb=$("$WORK/tree/scripts/package" -DCORVISK_PACKAGE_VERSION="$version+1")
mv "$deb" "$WORK/debs/upgrade/"
ls -l "$WORK"/debs/*/
