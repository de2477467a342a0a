#!/usr/bin/env bash
# The package holds exactly the expected files with their modes and owners,
# and its control data declares the settings a conffile, the libraries it
# needs and the signature updater it recommends. (The password hash file is
# no file of the package: postinst makes it, see install.sh.)
set -euo pipefail
here=$(dirname "$0")
WORK=$1 SANITIZE=${2:-}
. "$here/common.sh"
require_package_machine
deb=$(package_file current)

units=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || echo /lib/systemd/system)
expected=$(
    sed "s|@UNITS@|.${units}|" "$here/expected-layout.txt"
    folder=$units
    while [ -n "$folder" ]; do # the unit's folders, as dpkg-deb lists them
        echo "drwxr-xr-x root/root .$folder/"
        folder=${folder%/*}
    done
)
expected=$(sort -u <<<"$expected")
actual=$(dpkg-deb -c "$deb" | awk '{ line = $1 " " $2; for (i = 6; i <= NF; ++i) line = line " " $i; print line }' | sort)
if [ "$expected" != "$actual" ]; then
    diff -u <(echo "$expected") <(echo "$actual") || true
    fail "the package's files differ from expected-layout.txt (- expected, + in the package)"
fi

conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)
[ "$conffiles" = /etc/corvisk/corvisk.json ] || fail "conffiles should list /etc/corvisk/corvisk.json, not: $conffiles"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in adduser libc6 libclamav libsodium libtbb libstdc++6; do
    [[ ", $depends" == *", $needed"* ]] || fail "Depends lacks $needed: $depends"
done
# Without the updater's databases a rescan knows only the test signature.
recommends=$(dpkg-deb -f "$deb" Recommends)
[ "$recommends" = clamav-freshclam ] || fail "Recommends should be clamav-freshclam, not: $recommends"
echo "layout, conffiles, Depends ($depends) and Recommends ($recommends) as expected"
