#!/usr/bin/env bash
# Installs the package with apt, runs the installed host the way its unit
# does, uses it as a member of the clients' group corvisk-users and refuses
# an outsider, keeps the password hash from both, upgrades with an
# administrator's change kept, removes and purges; then upgrades from 0.1.0
# (which kept the hash in the settings, readable by its clients) and purges.
# Leaves the machine as it found it. Prints the session as an administrator
# types it.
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
for name in corvisk corvisk-users cvk-member cvk-outsider; do
    if getent passwd "$name" >/dev/null || getent group "$name" >/dev/null; then
        skip "the account or group $name exists already; the test would take it over"
    fi
done
[ ! -e /etc/corvisk ] && [ ! -e /var/lib/corvisk ] || skip "/etc/corvisk or /var/lib/corvisk exists already"

current=$(package_file current)
upgrade=$(package_file upgrade)
released=$(package_file 0.1.0)
debs=$(mktemp -d /tmp/corvisk-debs.XXXXXX) # apt's download user must read them
chmod 0755 "$debs"
cp "$current" "$upgrade" "$released" "$debs/"
current=$debs/$(basename "$current")
upgrade=$debs/$(basename "$upgrade")
released=$debs/$(basename "$released")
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
    : >"$host_log" # the wait below must not see an earlier start's line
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

# The Argon2id hash of the password "upgrade-pass", as bus-host
# --set-password writes it (which asks at a terminal, and there is none here).
hash='$argon2id$v=19$m=65536,t=2,p=1$RvDOmkT1LA2zySz8JOGTgA$FBT8fNDcH7pX/KBQjS2nWhIP9HvlLbMVeqBkRAWHrW4'
hash_file=/etc/corvisk/password
# Who may read the hash, the settings that clients read, and with them the
# hash: no client nor outsider, the service does.
check_hash_readers() {
    local user
    for user in cvk-member cvk-outsider; do
        if as "$user" cat "$hash_file"; then
            fail "$user reads the password hash"
        fi
        if runuser -u "$user" -- cat /etc/corvisk/corvisk.json 2>/dev/null | grep -q argon2id; then
            fail "$user reads the password hash in the settings"
        fi
    done
    as corvisk cat "$hash_file" | tee "$WORK/out"
    check grep -qxF "$hash" "$WORK/out"
}
# A password file that the user can read, for quarantinectl --password-file.
password_file() {
    local file
    file=$(mktemp "$targets/password.XXXXXX")
    printf '%s\n' "$1" >"$file"
    chown "$2" "$file"
    chmod 0400 "$file"
    echo "$file"
}

# --- install ---
admin apt_get install -y --no-install-recommends "$current"
check dpkg-query -W -f='${Status}\n' corvisk | grep -qx 'install ok installed'
admin id corvisk
check test "$(getent passwd corvisk | cut -d: -f6,7)" = /var/lib/corvisk:/usr/sbin/nologin
check test "$(getent passwd corvisk | cut -d: -f3)" -lt 1000
admin ls -l /usr/lib/corvisk/Elevon.exe /etc/corvisk/corvisk.json /usr/bin/quarantinectl
admin ls -ld /var/lib/corvisk /var/lib/corvisk/quarantine
admin ls -l "$hash_file"
admin getent group corvisk corvisk-users
check test "$(mode_owner /usr/lib/corvisk/Elevon.exe)" = "4750 root:corvisk"
check test "$(mode_owner /etc/corvisk/corvisk.json)" = "644 root:root"
check test "$(mode_owner "$hash_file")" = "600 corvisk:corvisk"
check test ! -s "$hash_file"
check test "$(mode_owner /var/lib/corvisk)" = "750 corvisk:corvisk"
check test "$(mode_owner /var/lib/corvisk/quarantine)" = "700 corvisk:corvisk"
# The service is in the clients' group (it gives the socket that group), and
# nobody but the service is in its own.
check test "$(getent group corvisk-users | cut -d: -f4)" = corvisk
check test -z "$(getent group corvisk | cut -d: -f4)"
check test -z "$(dpkg-statoverride --list /etc/corvisk/corvisk.json || true)"
check grep -q '"socketGroup": "corvisk-users"' /etc/corvisk/corvisk.json
unit=$(dpkg -L corvisk | grep '/corvisk\.service$')
check test -L /etc/systemd/system/multi-user.target.wants/corvisk.service
admin systemd-analyze verify "$unit"
check systemd-analyze verify "$unit"

start_host
echo "(the host runs as $(ps -o user= -p "$host_pid"): $(grep 'bus-host serves' "$host_log" | sed 's/^[^]]*] //'))"

useradd --system --no-create-home --shell /usr/sbin/nologin cvk-member
useradd --system --no-create-home --shell /usr/sbin/nologin cvk-outsider
admin adduser --quiet cvk-member corvisk-users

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
# The package's scan: root scans with the service's engine and settings, and
# the item of what it finds is one the service reads (and deletes).
printf '%s%s%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$' 'EICAR-STANDARD-' 'ANTIVIRUS-TEST-' 'FILE!$H+H*' >"$targets/found.com"
set +e
quarantinectl scan "$targets" | tee "$WORK/out"
scanned=${PIPESTATUS[0]}
set -e
check test "$scanned" -eq 1
check grep -q "^$targets/found.com: Corvisk.Test.EICAR.UNOFFICIAL FOUND, quarantined as /var/lib/corvisk/quarantine/" "$WORK/out"
check test ! -e "$targets/found.com"
found_item=$(sed -n 's/.* quarantined as //p' "$WORK/out")
check test "$(mode_owner "$found_item")" = "640 root:corvisk"
as cvk-member quarantinectl show "$found_item" | tee "$WORK/out"
check grep -q '^Threat: *Corvisk.Test.EICAR.UNOFFICIAL$' "$WORK/out"
as cvk-member quarantinectl delete "$found_item" | tee "$WORK/out"
check grep -qx '1 item deleted.' "$WORK/out"
# The host is not root: the restore into root's folder goes through Elevon.exe.
as cvk-member quarantinectl restore "${id[config.txt]}" | tee "$WORK/out"
check grep -qx '1 item restored.' "$WORK/out"
admin ls -l "$targets/config.txt"
check test "$(cat "$targets/config.txt")" = 'only root may write here'
check test "$(mode_owner "$targets/config.txt")" = "640 root:root"
# Each change left its audit record with the member's name. Without systemd
# the records go to the file beside the quarantine folder, the service's.
if [ ! -d /run/systemd/system ]; then
    audit=/var/lib/corvisk/audit.jsonl
    admin tail -n 2 "$audit"
    check test "$(mode_owner "$audit")" = "640 corvisk:corvisk"
    check grep -q '"action":"delete",.*"user":"cvk-member",.*"outcome":"success"' "$audit"
    check grep -q '"action":"restore",.*"user":"cvk-member",.*"outcome":"success","via":"elevation"' "$audit"
fi
as cvk-member quarantinectl count | tee "$WORK/out"
check grep -qx 1 "$WORK/out"
admin ls -ld /run/corvisk /run/corvisk/bus.sock
check test "$(mode_owner /run/corvisk)" = "711 corvisk:corvisk"
check test "$(mode_owner /run/corvisk/bus.sock)" = "660 corvisk:corvisk-users"

# A password, stored where only the service and root read it. (What
# --set-password writes: the hash, one line, into the file, which keeps its
# owner and mode.)
admin sh -c "printf '%s\\n' '$hash' >$hash_file"
check test "$(mode_owner "$hash_file")" = "600 corvisk:corvisk"
stop_host
start_host
check_hash_readers
as cvk-member quarantinectl list | tee "$WORK/out"
check grep -q '^notes.txt ' "$WORK/out"
set +e
as cvk-member quarantinectl --password-file /dev/null rescan "${id[notes.txt]}"
wrong=$?
set -e
check test "$wrong" -ne 0
as cvk-member quarantinectl --password-file "$(password_file upgrade-pass cvk-member)" rescan "${id[notes.txt]}" |
    tee "$WORK/out"
check grep -qx '1 item rescanned (1 clean, 0 not clean).' "$WORK/out"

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
# A client may not even start Elevon.exe: that is for the service's group.
set +e
as cvk-member /usr/lib/corvisk/Elevon.exe --help | tee "$WORK/out"
member=${PIPESTATUS[0]}
set -e
check test "$member" -ne 0
check grep -q 'Permission denied' "$WORK/out"
if grep -q 'socket group\|password hash' "$host_log"; then
    fail "the host warns about the socket group or the hash's readers: $(cat "$host_log")"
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
check test "$(mode_owner /etc/corvisk/corvisk.json)" = "644 root:root"
check test "$(mode_owner "$hash_file")" = "600 corvisk:corvisk"
check grep -qxF "$hash" "$hash_file"
start_host
as cvk-member quarantinectl count | tee "$WORK/out"
check grep -qx 1 "$WORK/out"
check_hash_readers
stop_host

# The page's gateway, started as its unit starts it: it writes the address to
# open into its runtime folder, which stays when no systemd removes it.
web_unit=$(dpkg -L corvisk | grep '/corvisk-web\.service$')
web_runtime=/run/$(sed -n 's/^RuntimeDirectory=//p' "$web_unit" | tail -n 1)
install -d -o corvisk -g corvisk -m "$(sed -n 's/^RuntimeDirectoryMode=//p' "$web_unit" | tail -n 1)" "$web_runtime"
# shellcheck disable=SC2046 # ExecStart is split into words as systemd does for it
(cd / && exec setpriv --reuid=corvisk --regid=corvisk --init-groups --inh-caps=-all \
    env -i PATH=/usr/bin:/bin $(sed -n 's/^ExecStart=//p' "$web_unit" | tail -n 1) --listen 0) 2>"$WORK/web.log" &
web_pid=$!
deadline=$((SECONDS + 30))
until [ -s "$web_runtime/quarantine-web.url" ]; do
    kill -0 "$web_pid" 2>/dev/null || fail "the installed gateway stopped: $(cat "$WORK/web.log")"
    [ "$SECONDS" -lt "$deadline" ] || fail "the installed gateway wrote no address within 30 s: $(cat "$WORK/web.log")"
    sleep 0.05
done
check test "$(mode_owner "$web_runtime/quarantine-web.url")" = "600 corvisk:corvisk"
kill -TERM "$web_pid"
wait "$web_pid" 2>/dev/null || true

# --- remove keeps data, settings and account; purge takes them all ---
admin apt_get remove -y corvisk
check test -f /etc/corvisk/corvisk.json
check test -s "$hash_file"
check test -e "${id[notes.txt]}"
check getent passwd corvisk >/dev/null
check test ! -e /usr/lib/corvisk/bus-host
admin apt_get purge -y corvisk
for gone in /etc/corvisk /var/lib/corvisk /run/corvisk "$web_runtime" /usr/lib/corvisk /usr/bin/quarantinectl "$unit" \
    /etc/systemd/system/multi-user.target.wants/corvisk.service /etc/systemd/system/corvisk.service \
    /usr/share/man/man8/bus-host.8.gz /usr/share/doc/corvisk; do
    check test ! -e "$gone" -a ! -L "$gone"
done
check test -z "$(getent passwd corvisk)"
check test -z "$(getent group corvisk)"
check test -z "$(getent group corvisk-users)"
check test -z "$(dpkg-statoverride --list | grep corvisk || true)"
check test -z "$(dpkg-query -W -f='${Status}' corvisk 2>/dev/null | grep 'installed\|config-files' || true)"
admin sh -c 'getent passwd corvisk; ls /etc/corvisk /var/lib/corvisk /usr/lib/corvisk 2>&1 | sed "s/^/  /"'

# --- the upgrade from 0.1.0 ---
# 0.1.0 told clients to join the service's group corvisk, and its
# --set-password wrote the hash into the settings, root:corvisk 0640.
admin apt_get install -y --no-install-recommends "$released"
check test "$(dpkg-query -W -f='${Version}' corvisk)" = 0.1.0
admin adduser --quiet cvk-member corvisk
admin sed -i "s|\"password\": {|\"password\": {\n    \"hash\": \"$hash\",|" /etc/corvisk/corvisk.json
admin cat /etc/corvisk/corvisk.json
check test "$(mode_owner /etc/corvisk/corvisk.json)" = "640 root:corvisk"
# Before: a client reads the hash.
as cvk-member cat /etc/corvisk/corvisk.json | tee "$WORK/out"
check grep -qF "$hash" "$WORK/out"
echo "(0.1.0: the client cvk-member reads the password hash)"
start_host
# A member of the service's group may start Elevon.exe, whose caller check
# then refuses it: it serves only root and the account named in its settings.
printf 'kept by 0.1.0\n' >"$targets/old.txt"
old_item=$(quarantinectl add "$targets/old.txt" --threat Test.Threat)
chgrp corvisk "$old_item"
chmod 0640 "$old_item"
command=$(printf '{"payload":{"items":["%s"]}}' "$old_item" | base64 -w0)
set +e
as cvk-member /usr/lib/corvisk/Elevon.exe "$command"
member=$?
set -e
check test "$member" -ne 0
check test -e "$old_item"
stop_host

# The administrator keeps the changed settings (apt asks; --force-confold
# answers as keeping them does).
admin apt_get install -y --no-install-recommends -o Dpkg::Options::=--force-confold "$current" 2>&1 |
    tee "$WORK/upgrade.out"
check test "$(dpkg-query -W -f='${Version}' corvisk)" = "$(dpkg-deb -f "$current" Version)"
admin cat /etc/corvisk/corvisk.json
admin ls -l /etc/corvisk
admin getent group corvisk corvisk-users
# After: the hash moved out of the settings into the service's file, and
# the settings are readable again; the old member got the clients' group and
# kept the old one (the notes say how to take it out).
check test "$(grep -c argon2id /etc/corvisk/corvisk.json)" -eq 0
check grep -q '"protectedAreas"' /etc/corvisk/corvisk.json
check test "$(mode_owner /etc/corvisk/corvisk.json)" = "644 root:root"
check test -z "$(dpkg-statoverride --list /etc/corvisk/corvisk.json || true)"
check test "$(mode_owner "$hash_file")" = "600 corvisk:corvisk"
check grep -qxF "$hash" "$hash_file"
for group in corvisk-users corvisk; do
    id -nG cvk-member | tr ' ' '\n' | grep -qx "$group" || fail "cvk-member is not in $group: $(id cvk-member)"
done
check grep -q 'deluser USER corvisk' "$WORK/upgrade.out"
check grep -q 'set "socketGroup": "corvisk-users"' "$WORK/upgrade.out"
check_hash_readers
echo "(after the upgrade: neither the client nor an outsider reads the hash; the service does)"
# The kept settings predate the rule that needs a virus database for a
# clean verdict; this machine has only the product's test signatures.
admin sed -i 's/^{$/{\n  "scan": {"testSignatureOnly": true},/' /etc/corvisk/corvisk.json
start_host
check grep -q 'socket group corvisk is the host' "$host_log"
as cvk-member quarantinectl --password-file "$(password_file upgrade-pass cvk-member)" rescan "$old_item" |
    tee "$WORK/out"
check grep -qx '1 item rescanned (1 clean, 0 not clean).' "$WORK/out"
stop_host
# What the changelog tells the administrator to do.
admin sed -i 's/"socketGroup": "corvisk"/"socketGroup": "corvisk-users"/' /etc/corvisk/corvisk.json
admin deluser --quiet cvk-member corvisk
start_host
as cvk-member quarantinectl list | tee "$WORK/out"
check grep -q '^old.txt ' "$WORK/out"
if grep -q 'socket group' "$host_log"; then
    fail "the host still warns about its socket group: $(cat "$host_log")"
fi
set +e
as cvk-member /usr/lib/corvisk/Elevon.exe --help
member=$?
set -e
check test "$member" -ne 0
check_hash_readers
stop_host
admin apt_get purge -y corvisk
check test ! -e /etc/corvisk
check test -z "$(getent group corvisk-users)"
echo "installed, served, upgraded, removed and purged; upgraded from 0.1.0 and purged"
