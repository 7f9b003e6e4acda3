#!/usr/bin/env bash
# Checks what the maintainer scripts of the ondrel package do, with dpkg
# itself, on a scratch root (dpkg --root, the scripts run under DPKG_ROOT):
#
#   check_maintscripts.sh ONDREL.deb
#
# install: the user and the gpio group are made, and nothing is enabled;
# an enabled unit stays enabled through an upgrade, and through a remove,
# which keeps the options and the learned codes; a purge removes the enable
# link, /var/lib/ondrel, and /etc/ondrel with the password file that
# docs/service.md puts there, but not a file of the administrator's own.
#
# Needs root. The run happens in a mount namespace of its own in which /etc,
# /usr, /var and /run are overlays that end with it: a script that wrote
# outside the scratch root would change nothing here, and is reported.
# Status 77 (skipped) where no such namespace can be made.
set -euo pipefail

if [ "${1-}" != --inside ]; then
  deb=$(realpath "$1")
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: dpkg --root needs root" >&2
    exit 77
  fi
  # In /tmp: an overlay below would hide a folder under /var or /usr.
  base=$(mktemp -d /tmp/ondrel-maintscripts.XXXXXX)
  if ! unshare --mount --propagation private true 2>/dev/null; then
    rmdir "$base"
    echo "skipped: no mount namespace can be made here" >&2
    exit 77
  fi
  status=0
  unshare --mount --propagation private "$0" --inside "$base" "$deb" || status=$?
  rmdir "$base"
  exit $status
fi
base=$2 deb=$3

mount -t tmpfs ondrel-maintscripts "$base"
for d in etc usr var run; do
  mkdir -p "$base/upper/$d" "$base/work/$d"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$base/upper/$d,workdir=$base/work/$d" "/$d"
done
root=$base/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" \
  "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"

status=0
problem() { echo "maintainer scripts: $*" >&2; status=1; }
log=$base/dpkg.log
# The libraries that the package depends on are this machine's, not the
# scratch root's, and a board's package installs here too.
pkg() {
  dpkg --root="$root" --log="$root/var/log/dpkg.log" --force-script-chrootless \
    --force-depends --force-architecture "$@" >>"$log" 2>&1 || {
    cat "$log" >&2
    echo "maintainer scripts: dpkg $* failed" >&2
    exit 1
  }
}
link=$root/etc/systemd/system/multi-user.target.wants/ondrel.service
enabled() { [ -L "$link" ]; }

pkg --install "$deb"
grep -q '^ondrel:' "$root/etc/passwd" || problem "install made no user ondrel"
grep -qE '^gpio:[^:]*:[0-9]+:(.*,)?ondrel(,|$)' "$root/etc/group" ||
  problem "install left ondrel out of group gpio"
! enabled || problem "install enabled the service"

# The administrator enables the service, and gives it a password and codes.
systemctl --root="$root" --quiet enable ondrel.service
enabled || problem "systemctl enable made no link (the test's own fault)"
printf 'secret\n' >"$root/etc/ondrel/mqtt-password"
mkdir -p "$root/var/lib/ondrel"
touch "$root/var/lib/ondrel/codes.toml" "$root/var/lib/ondrel/http-token"

pkg --install "$deb"
enabled || problem "an upgrade disabled the service"

pkg --remove ondrel
enabled || problem "remove dropped the enable link (a reinstall would not be enabled)"
for f in etc/ondrel/serve.conf etc/ondrel/mqtt-password var/lib/ondrel/codes.toml; do
  [ -e "$root/$f" ] || problem "remove removed /$f"
done

pkg --purge ondrel
! enabled || problem "purge left the enable link $link"
[ ! -e "$root/etc/ondrel" ] || problem "purge left /etc/ondrel: $(ls -A "$root/etc/ondrel")"
[ ! -e "$root/var/lib/ondrel" ] || problem "purge left /var/lib/ondrel"
dangling=$(find "$root/etc" -xtype l 2>/dev/null)
[ -z "$dangling" ] || problem "purge left dangling links: $dangling"

# A file of the administrator's own in /etc/ondrel stays, and so does the
# folder that holds it.
pkg --install "$deb"
printf 'secret\n' >"$root/etc/ondrel/mqtt-password"
printf 'notes\n' >"$root/etc/ondrel/notes.txt"
pkg --purge ondrel
[ -f "$root/etc/ondrel/notes.txt" ] || problem "purge removed the administrator's /etc/ondrel/notes.txt"
left=$(find "$root/etc/ondrel" -mindepth 1 ! -name notes.txt -printf '%f ' 2>/dev/null)
[ -z "$left" ] || problem "purge left in /etc/ondrel: $left"

# Nothing outside the scratch root: the overlays' upper layers hold no file.
outside=$(cd "$base/upper" && find . -mindepth 1 ! -type d | sed 's|^\./|/|')
[ -z "$outside" ] || problem "the scripts wrote outside the scratch root: $outside"

[ $status -ne 0 ] || echo "maintainer scripts: install, enable, upgrade, remove and purge as expected"
exit $status
