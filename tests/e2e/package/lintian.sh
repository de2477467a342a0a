#!/usr/bin/env bash
# Lintian finds no error (nor warning) in the package.
set -euo pipefail
WORK=$1 SANITIZE=${2:-}
. "$(dirname "$0")/common.sh"
require_package_machine
command -v lintian >/dev/null || skip "needs lintian (scripts/setup installs it)"
deb=$(package_file current)
report=$(lintian --pedantic --display-info "$deb" 2>&1 | grep -v '^running with root privileges' || true)
echo "$report"
if grep -q '^[EW]: ' <<<"$report"; then
    fail "lintian reports errors or warnings"
fi
echo "lintian: no errors, no warnings"
