# Shared by the package tests: where the packages are, and when to skip.
# Sourced with: WORK (the folder the build test fills) and SANITIZE set.

skip() {
    echo "SKIPPED: $*"
    exit 77
}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# The tests install a system package and make accounts: only as root, with
# dpkg, once per machine (the plain suite; a sanitizer build packages nothing
# new).
require_package_machine() {
    [ -z "${SANITIZE:-}" ] || skip "the package tests run in the plain build, not in the $SANITIZE sanitizer build"
    [ "$(id -u)" -eq 0 ] || skip "needs root to build, install and purge the package"
    command -v dpkg-deb >/dev/null || skip "needs dpkg-deb (Debian's package tools)"
}

# The package of the source's version and the one of a higher version.
package_file() {
    local found
    found=$(ls "$WORK"/debs/"$1"/corvisk_*.deb 2>/dev/null | head -n 1)
    [ -n "$found" ] || fail "no package in $WORK/debs/$1: the build test did not run or failed"
    echo "$found"
}
