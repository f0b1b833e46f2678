#!/usr/bin/env bash
# Builds the Debian package and tries it in a clean Debian 12 root: dpkg -i,
# the service started as its unit would start it (the unit's user, working
# folder, environment and settings file) under strace, a smoke test over
# HTTP, every system call checked against the unit's filter, then an
# upgrade over a version-0 database, removal and purge, which keep the data.
# `systemd-analyze verify` checks the unit in that root.
#
# The root is made by debootstrap --variant=minbase with the package's
# dependencies, and cached as a tarball in $TALLY_TEST_CACHE (default
# /var/cache/tally-test), keyed by that package list; a cold run downloads
# it from $TALLY_DEBIAN_MIRROR (default http://deb.debian.org/debian).
# Needs root (asks sudo), and debootstrap, strace and systemd-analyze
# (tools/setup.sh installs them).
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=TALLY_TEST_CACHE,TALLY_DEBIAN_MIRROR "$0" "$@"
fi
cd "$(dirname "$0")/.."
repo=$PWD
cache=${TALLY_TEST_CACHE:-/var/cache/tally-test}
mirror=${TALLY_DEBIAN_MIRROR:-http://deb.debian.org/debian}
started=$SECONDS
say() { echo "package-test: $*"; }
fail() {
  echo "package-test: FAILED: $*" >&2
  exit 1
}

deb=$(./tools/package.sh | tail -1)
say "built $deb"

# The root's packages: the package's dependencies, versions dropped.
packages=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\(.*\)//; s/\|.*//; s/ //g' | grep . | sort -u | paste -sd, -)
key=$(echo "bookworm minbase $packages" | sha256sum | cut -c1-16)
tarball=$cache/bookworm-minbase-$key.tar.gz
mkdir -p "$cache"
if [ ! -e "$tarball" ]; then
  say "making the Debian 12 root with $packages (cached as $tarball)"
  fresh=$(mktemp -d)
  debootstrap --variant=minbase --include="$packages" bookworm "$fresh" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    fail "debootstrap (see $cache/debootstrap.log)"
  rm -rf "$fresh"/var/cache/apt/archives/*.deb
  tar -C "$fresh" -czf "$tarball.part" . && mv "$tarball.part" "$tarball"
  rm -rf "$fresh"
fi

work=$(mktemp -d /tmp/tally-package-test.XXXXXX)
root=$work/root
tally_pid=
cleanup() {
  [ -n "$tally_pid" ] && kill "$tally_pid" 2>/dev/null || true
  for m in dev/pts dev proc; do
    mountpoint -q "$root/$m" && umount -l "$root/$m"
  done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$root"
tar -C "$root" -xzf "$tarball"
chmod 755 "$root"  # the root folder of the tarball was mktemp's, 0700
# A fresh root lacks the host's name resolution, trust store and package
# manager settings; copied in, so that apt inside it would work as here.
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/etc/ssl/certs"
[ -e /etc/ssl/certs/ca-certificates.crt ] && cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
cp -r /etc/apt/sources.list.d /etc/apt/apt.conf.d "$root/etc/apt/" 2>/dev/null || true
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
in_root() { chroot "$root" "$@"; }

# Install.
cp "$deb" "$root/tmp/tally.deb"
in_root dpkg -i /tmp/tally.deb >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
cat "$work/install.log"
grep -q "initial-admin-password" "$work/install.log" || fail "the installation did not say where the password is"
in_root getent passwd tally >/dev/null || fail "no tally user"
[ "$(in_root stat -c '%U %a' /var/lib/tally)" = "tally 750" ] || fail "/var/lib/tally is not tally's, 0750"
[ "$(in_root stat -c '%U %G %a' "/var/lib/tally/data.db")" = "tally tally 640" ] ||
  fail "the database is not tally's, 0640: $(in_root stat -c '%U %G %a' /var/lib/tally/data.db)"
[ "$(in_root stat -c '%U %a' /var/lib/tally/initial-admin-password)" = "root 600" ] ||
  fail "the password file is not root's alone"
unit=$root/usr/lib/systemd/system/tally.service
[ -e "$unit" ] || fail "no unit at /usr/lib/systemd/system/tally.service"
[ -e "$root/etc/default/tally" ] || fail "no /etc/default/tally"

# The unit as systemd reads it, in that root; the host's systemd units
# stand in for those of the systemd package, which the root lacks.
cp -rn /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
systemd-analyze verify --root="$root" /usr/lib/systemd/system/tally.service ||
  fail "systemd-analyze verify rejects the unit"
say "systemd-analyze verify accepts the unit"

# Start it as the unit does: its user, folder and command, the environment
# systemd gives a service of that user, then the unit's Environment= lines,
# then the settings file (which wins). The operator's edit of that file
# picks the port.
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
echo "TALLY_ADDR=127.0.0.1:$port" >>"$root/etc/default/tally"
value() { sed -n "s/^$1=//p" "$unit" | tail -1; }
user=$(value User)
folder=$(value WorkingDirectory)
command=$(value ExecStart)
environment=(PATH=/usr/local/bin:/usr/bin:/bin HOME="$folder" USER="$user" LOGNAME="$user" SHELL=/usr/sbin/nologin)
while IFS= read -r line; do environment+=("$line"); done < <(sed -n 's/^Environment=//p' "$unit")
settings=$(value EnvironmentFile | sed 's/^-//')
while IFS= read -r line; do environment+=("$line"); done < <(grep -E '^TALLY_[A-Z0-9_]+=' "$root$settings")
strace -f -qq -o "$work/strace.log" chroot --userspec="$user:$user" "$root" \
  /usr/bin/env -i -C "$folder" "${environment[@]}" "$command" >"$work/out.log" 2>"$work/err.log" &
strace_pid=$!
for _ in $(seq 100); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/" && break
  kill -0 "$strace_pid" 2>/dev/null || { cat "$work/err.log"; fail "the service ended at start"; }
  sleep 0.1
done
tally_pid=$(grep -m1 "execve(\"$command\"" "$work/strace.log" | cut -d' ' -f1)

/usr/bin/python3 tools/package_smoke.py "$port" admin "$root/var/lib/tally/initial-admin-password" ||
  { cat "$work/err.log"; fail "the smoke test"; }
kill -TERM "$tally_pid"
wait "$strace_pid" || true
tally_pid=
if grep -q "killed by SIGSYS" "$work/strace.log"; then fail "a system call was refused"; fi
/usr/bin/python3 tools/syscall_check.py "$unit" "$work/strace.log" "$command" || fail "the unit's filter would stop the service"

# Upgrade over a database of the first schema: postinst migrates it after
# a backup.
rm -f "$root"/var/lib/tally/data.db*
/usr/bin/python3 - "$root/var/lib/tally/data.db" "$repo/database/schema.sql" <<'PY'
import sqlite3, sys
with open(sys.argv[2], encoding="utf-8") as f:
    sqlite3.connect(sys.argv[1]).executescript(f.read())
PY
chroot "$root" chown tally:tally /var/lib/tally/data.db
in_root dpkg -i /tmp/tally.deb >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "dpkg -i over an installed package"; }
cat "$work/upgrade.log"
grep -q "backed up /var/lib/tally/data.db (version 0)" "$work/upgrade.log" || fail "the upgrade made no backup"
grep -q "is now at schema version" "$work/upgrade.log" || fail "the upgrade did not migrate"
compgen -G "$root/var/lib/tally/data.db.v0-*.bak" >/dev/null || fail "no backup file"
for backup in "$root"/var/lib/tally/data.db.v0-*.bak; do
  [ "$(stat -c '%a' "$backup")" = 640 ] || fail "the upgrade's backup is not 0640: $(stat -c '%a' "$backup")"
done

# Removal and purge keep the data.
in_root dpkg -r tally >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
[ ! -e "$root/usr/bin/tally" ] || fail "dpkg -r left the program"
[ -e "$root/var/lib/tally/data.db" ] || fail "dpkg -r lost the database"
in_root dpkg -P tally >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg -P"; }
[ ! -e "$root/etc/default/tally" ] || fail "dpkg -P left /etc/default/tally"
[ -e "$root/var/lib/tally/data.db" ] || fail "dpkg -P lost the database"
say "passed in $((SECONDS - started)) s"
