#!/usr/bin/env bash
# Installs the package with apt, runs the installed host the way its unit
# does, uses it as a member of the group corvisk and refuses an outsider,
# upgrades with an administrator's change kept, removes and purges. Leaves
# the machine as it found it. Prints the session as an administrator types it.
set -euo pipefail
here=$(dirname "$0")
WORK=$1 SANITIZE=${2:-}
. "$here/common.sh"
require_package_machine
command -v apt-get >/dev/null || skip "needs apt-get"
command -v setpriv >/dev/null || skip "needs setpriv (util-linux)"

# One install test at a time on a machine.
exec 9>/run/lock/corvisk-install-test.lock
flock -w 900 9 || fail "another install test holds /run/lock/corvisk-install-test.lock"

# What a run that was killed (a time-out) left behind goes first; anything
# else of that name belongs to somebody else.
marker=/var/lib/corvisk-install-test.leftover
if [ -e "$marker" ]; then
    echo "removing what a killed run of this test left: $(cat "$marker")"
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=600 corvisk >/dev/null 2>&1 || true
    for name in cvk-member cvk-outsider; do
        if getent passwd "$name" >/dev/null; then userdel "$name"; fi
    done
    rm -rf $(cat "$marker") "$marker"
fi
if dpkg-query -W -f='${Status}' corvisk 2>/dev/null | grep -q 'installed\|config-files'; then
    skip "corvisk is already installed here; the test would replace an administrator's installation"
fi
for name in corvisk cvk-member cvk-outsider; do
    if getent passwd "$name" >/dev/null || getent group "$name" >/dev/null; then
        skip "the account or group $name exists already; the test would take it over"
    fi
done
[ ! -e /etc/corvisk ] && [ ! -e /var/lib/corvisk ] || skip "/etc/corvisk or /var/lib/corvisk exists already"

current=$(package_file current)
upgrade=$(package_file upgrade)
debs=$(mktemp -d /tmp/corvisk-debs.XXXXXX) # apt's download user must read them
chmod 0755 "$debs"
cp "$current" "$upgrade" "$debs/"
current=$debs/$(basename "$current")
upgrade=$debs/$(basename "$upgrade")
targets=$(mktemp -d /srv/corvisk-targets.XXXXXX 2>/dev/null || mktemp -d /var/tmp/corvisk-targets.XXXXXX)
chmod 0755 "$targets" # only root may write here
echo "$debs $targets" >"$marker"
host_pid=""
host_log=$WORK/host.log

# The service, started as its unit starts it (no systemd runs here).
unit_value() {
    sed -n "s/^$1=//p" "$unit" | tail -n 1
}
start_host() {
    local user group runtime
    user=$(unit_value User) group=$(unit_value Group) runtime=$(unit_value RuntimeDirectory)
    install -d -o "$user" -g "$group" -m "$(unit_value RuntimeDirectoryMode)" "/run/$runtime"
    install -d -o "$user" -g "$group" -m "$(unit_value StateDirectoryMode)" "/var/lib/$(unit_value StateDirectory)"
    # shellcheck disable=SC2046 # ExecStart is split into words as systemd does for it
    (cd / && umask "$(unit_value UMask)" &&
        exec setpriv --reuid="$user" --regid="$group" --init-groups --inh-caps=-all \
            env -i PATH=/usr/bin:/bin $(unit_value ExecStart)) 2>"$host_log" &
    host_pid=$!
    local deadline=$((SECONDS + 30))
    until grep -q 'bus-host serves' "$host_log"; do
        kill -0 "$host_pid" 2>/dev/null || fail "the installed host stopped: $(cat "$host_log")"
        [ "$SECONDS" -lt "$deadline" ] || fail "the installed host did not start within 30 s: $(cat "$host_log")"
        sleep 0.05
    done
    check test "$(ps -o user= -p "$host_pid")" = corvisk
}
stop_host() {
    [ -n "$host_pid" ] || return 0
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
    host_pid=""
}

cleanup() {
    stop_host || true
    if dpkg-query -W -f='${Status}' corvisk 2>/dev/null | grep -q 'installed\|config-files'; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=600 corvisk >/dev/null 2>&1 || true
    fi
    for name in cvk-member cvk-outsider; do
        getent passwd "$name" >/dev/null && userdel "$name" >/dev/null 2>&1
    done
    rm -rf "$debs" "$targets" "$marker"
}
trap cleanup EXIT

# Prints a command as typed at a root prompt, runs it and prints its output.
admin() {
    echo "# $*"
    "$@" 2>&1
}
# As the given user, printed as a prompt of that user.
as() {
    local user=$1
    shift
    echo "$user\$ $*"
    runuser -u "$user" -- "$@" 2>&1
}
check() {
    "$@" || fail "check failed: $*"
}
mode_owner() {
    stat -c '%a %U:%G' "$1"
}

apt_get() {
    # Waits for a set-up that another suite runs at the same time.
    DEBIAN_FRONTEND=noninteractive apt-get -q -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=600 "$@" </dev/null
}

# --- install ---
admin apt_get install -y --no-install-recommends "$current"
check dpkg-query -W -f='${Status}\n' corvisk | grep -qx 'install ok installed'
admin id corvisk
check test "$(getent passwd corvisk | cut -d: -f6,7)" = /var/lib/corvisk:/usr/sbin/nologin
check test "$(getent passwd corvisk | cut -d: -f3)" -lt 1000
admin ls -l /usr/lib/corvisk/Elevon.exe /etc/corvisk/corvisk.json /usr/bin/quarantinectl
admin ls -ld /var/lib/corvisk /var/lib/corvisk/quarantine
check test "$(mode_owner /usr/lib/corvisk/Elevon.exe)" = "4750 root:corvisk"
check test "$(mode_owner /etc/corvisk/corvisk.json)" = "640 root:corvisk"
check test "$(mode_owner /var/lib/corvisk)" = "750 corvisk:corvisk"
check test "$(mode_owner /var/lib/corvisk/quarantine)" = "700 corvisk:corvisk"
unit=$(dpkg -L corvisk | grep '/corvisk\.service$')
check test -L /etc/systemd/system/multi-user.target.wants/corvisk.service
admin systemd-analyze verify "$unit"
check systemd-analyze verify "$unit"

start_host
echo "(the host runs as $(ps -o user= -p "$host_pid"): $(grep 'bus-host serves' "$host_log" | sed 's/^[^]]*] //'))"

useradd --system --no-create-home --shell /usr/sbin/nologin cvk-member
useradd --system --no-create-home --shell /usr/sbin/nologin cvk-outsider
admin adduser --quiet cvk-member corvisk

# The scanner runs as root and writes the items; the host reads them through
# its group. The standard antivirus test file is put together here so that
# no file of the repository carries it whole.
printf 'only root may write here\n' >"$targets/config.txt"
chmod 0640 "$targets/config.txt"
printf 'Minutes of the planning meeting.\n' >"$targets/notes.txt"
printf '%s%s%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$' 'EICAR-STANDARD-' 'ANTIVIRUS-TEST-' 'FILE!$H+H*' >"$targets/eicar.com"
declare -A id
for file in config.txt notes.txt eicar.com; do
    id[$file]=$(quarantinectl add "$targets/$file" --threat Test.Threat)
    chgrp corvisk "${id[$file]}"
    chmod 0640 "${id[$file]}"
done

as cvk-member quarantinectl count | tee "$WORK/out"
check grep -qx 3 "$WORK/out"
as cvk-member quarantinectl list | tee "$WORK/out"
check test "$(grep -c ' false ' "$WORK/out")" -eq 3
if [ -z "$(ls -A /var/lib/clamav 2>/dev/null)" ]; then
    # A fresh machine without the signature updater's databases: the host
    # says so, and a rescan marks nothing clean.
    check grep -q 'no virus database is installed' "$host_log"
    as cvk-member quarantinectl rescan "${id[notes.txt]}" | tee "$WORK/out" || true
    check grep -q 'could not be rescanned' "$WORK/out"
    check test "$(as cvk-member quarantinectl list | grep -c ' false ')" -eq 3
fi
# From here on the product's test signatures alone are enough.
stop_host
admin sed -i 's/^{$/{\n  "scan": {"testSignatureOnly": true},/' /etc/corvisk/corvisk.json
start_host
as cvk-member quarantinectl rescan "${id[notes.txt]}" "${id[eicar.com]}" | tee "$WORK/out"
check grep -qx '2 items rescanned (1 clean, 1 not clean).' "$WORK/out"
as cvk-member quarantinectl list | tee "$WORK/out"
check grep -q '^notes.txt .* true ' "$WORK/out"
check grep -q '^eicar.com .* false ' "$WORK/out"
as cvk-member quarantinectl delete "${id[eicar.com]}" | tee "$WORK/out"
check grep -qx '1 item deleted.' "$WORK/out"
# The host is not root: the restore into root's folder goes through Elevon.exe.
as cvk-member quarantinectl restore "${id[config.txt]}" | tee "$WORK/out"
check grep -qx '1 item restored.' "$WORK/out"
admin ls -l "$targets/config.txt"
check test "$(cat "$targets/config.txt")" = 'only root may write here'
check test "$(mode_owner "$targets/config.txt")" = "640 root:root"
as cvk-member quarantinectl count | tee "$WORK/out"
check grep -qx 1 "$WORK/out"

# Outside the group: the socket and the elevation program are out of reach.
set +e
as cvk-outsider quarantinectl --socket /run/corvisk/bus.sock count | tee "$WORK/out"
outsider=${PIPESTATUS[0]}
as cvk-outsider /usr/lib/corvisk/Elevon.exe --help | tee -a "$WORK/out"
elevon=${PIPESTATUS[0]}
set -e
check test "$outsider" -eq 3
check test "$elevon" -ne 0
check grep -q 'Permission denied' "$WORK/out"
# A member may start Elevon.exe, whose caller check then refuses it: it
# serves only root and the account named in its settings.
if grep -aq allowedUser /usr/lib/corvisk/Elevon.exe; then
    command=$(printf '{"payload":{"items":["%s"]}}' "${id[notes.txt]}" | base64 -w0)
    set +e
    as cvk-member /usr/lib/corvisk/Elevon.exe "$command"
    member=$?
    set -e
    check test "$member" -ne 0
    check test -e "${id[notes.txt]}"
else
    echo "NOTE: this Elevon.exe has no caller check yet; a member's direct run is not tested"
fi
stop_host

# --- upgrade, with an administrator's change to the settings ---
admin sed -i 's/"logLevel": 2/"logLevel": 1/' /etc/corvisk/corvisk.json
uid=$(id -u corvisk)
admin apt_get install -y --no-install-recommends "$upgrade"
admin dpkg-query -W corvisk
check test "$(dpkg-query -W -f='${Version}' corvisk)" = "$(dpkg-deb -f "$upgrade" Version)"
check grep -q '"logLevel": 1' /etc/corvisk/corvisk.json
check test ! -e /etc/corvisk/corvisk.json.dpkg-new
check test ! -e /etc/corvisk/corvisk.json.dpkg-dist
check test "$(id -u corvisk)" = "$uid"
check test "$(mode_owner /usr/lib/corvisk/Elevon.exe)" = "4750 root:corvisk"
check test "$(mode_owner /etc/corvisk/corvisk.json)" = "640 root:corvisk"
start_host
as cvk-member quarantinectl count | tee "$WORK/out"
check grep -qx 1 "$WORK/out"
stop_host

# --- remove keeps data, settings and account; purge takes them all ---
admin apt_get remove -y corvisk
check test -f /etc/corvisk/corvisk.json
check test -e "${id[notes.txt]}"
check getent passwd corvisk >/dev/null
check test ! -e /usr/lib/corvisk/bus-host
admin apt_get purge -y corvisk
for gone in /etc/corvisk /var/lib/corvisk /run/corvisk /usr/lib/corvisk /usr/bin/quarantinectl "$unit" \
    /etc/systemd/system/multi-user.target.wants/corvisk.service /etc/systemd/system/corvisk.service \
    /usr/share/man/man8/bus-host.8.gz /usr/share/doc/corvisk; do
    check test ! -e "$gone" -a ! -L "$gone"
done
check test -z "$(getent passwd corvisk)"
check test -z "$(getent group corvisk)"
check test -z "$(dpkg-statoverride --list | grep corvisk || true)"
check test -z "$(dpkg-query -W -f='${Status}' corvisk 2>/dev/null | grep 'installed\|config-files' || true)"
admin sh -c 'getent passwd corvisk; ls /etc/corvisk /var/lib/corvisk /usr/lib/corvisk 2>&1 | sed "s/^/  /"'
echo "installed, served, upgraded, removed and purged"
