#!/usr/bin/env bash
# The Debian package on a real machine: builds it (scripts/build-package.sh),
# installs it with apt-get, starts the gateway as a new user's graphical login
# would (the command of the installed autostart entry, without a display),
# opens a page's session over HTTPS, removes the package and checks that none
# of its files and none of its programs are left.
#
# It changes the machine (a package, a user), so it runs as root only, and
# takes the package, the user and its files away again whatever happens.
# The package build goes to $KELVANE_PACKAGE_BUILD (default build-package/).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

program_dir=/usr/lib/mztkelvane
autostart=/etc/xdg/autostart/mztkelvane-monitor.desktop
port=56312
origin=https://trade.example
user=kelvanepkg
failures=0

say() { echo "test_package: $*"; }
fail() {
  echo "test_package: FAIL: $*" >&2
  failures=$((failures + 1))
}

if [[ $(id -u) -ne 0 ]]; then
  say "needs root (it installs a package and adds a user)" >&2
  exit 1
fi
if dpkg-query -W -f='${Status}' mztkelvane 2>/dev/null | grep -q 'ok installed'; then
  say "mztkelvane is installed on this machine; the test would remove it" >&2
  exit 1
fi
if getent passwd "$user" >/dev/null; then
  say "a user $user exists already" >&2
  exit 1
fi
if grep -qi ":$(printf '%04X' "$port") 00000000:0000 0A" /proc/net/tcp /proc/net/tcp6; then
  say "port $port is taken: is a gateway running?" >&2
  exit 1
fi

work="$(mktemp -d /tmp/kelvane-package-test.XXXXXX)"
chmod 0755 "$work"

# Processes of our programs, by their program file (also once replaced).
our_processes() {
  local entry exe
  for entry in /proc/[0-9]*; do
    exe=$(readlink "$entry/exe" 2>/dev/null) || continue
    if [[ $exe == "$program_dir"/* ]]; then echo "${entry#/proc/}"; fi
  done
}

processes_of_user() {
  local uid=$1 entry
  for entry in /proc/[0-9]*; do
    if [[ $(stat -c %u "$entry" 2>/dev/null) == "$uid" ]]; then echo "${entry#/proc/}"; fi
  done
}

cleanup() {
  set +e
  local uid pids
  if dpkg-query -W -f='${Status}' mztkelvane 2>/dev/null | grep -q 'ok installed'; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq mztkelvane >/dev/null 2>&1
  fi
  # Whatever the removal left is removed, and the package forgotten.
  dpkg --purge mztkelvane >/dev/null 2>&1
  uid=$(id -u "$user" 2>/dev/null)
  if [[ -n $uid ]]; then
    # Everything the test user runs was started by this test.
    for _ in 1 2 3 4 5; do
      pids=$(processes_of_user "$uid")
      [[ -n $pids ]] || break
      # shellcheck disable=SC2086 # one process id per word
      kill -KILL $pids 2>/dev/null
      sleep 0.2
    done
    userdel -r "$user" >/dev/null 2>&1
    # The user's temporary and runtime folders outside its home.
    find /tmp /var/tmp /dev/shm -xdev -uid "$uid" -delete 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- build and install ------------------------------------------------------

say "building the package"
deb="$("$here/scripts/build-package.sh" | tail -n 1)"
[[ -f $deb ]] || {
  fail "scripts/build-package.sh named no package ($deb)"
  exit 1
}
say "package $deb ($(stat -c %s "$deb") bytes)"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2
  fail "apt-get install failed"
  exit 1
}
dpkg -L mztkelvane >"$work/files"

# Nothing installed is writable by others, nothing runs with raised rights.
while read -r path; do
  [[ -e $path && ! -L $path ]] || continue
  if [[ -n $(find "$path" -maxdepth 0 \( -perm -o+w -o -perm -u+s -o -perm -g+s \)) ]]; then
    fail "$path is world-writable, setuid or setgid"
  fi
done <"$work/files"

# ---- a user's login ---------------------------------------------------------

useradd --create-home --shell /bin/bash "$user"
home="$(getent passwd "$user" | cut -d: -f6)"
uid="$(id -u "$user")"
as_user() {
  runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "$@"
}

# The command of the autostart entry, without its field codes.
exec_line="$(sed -n 's/^Exec=//p' "$autostart" | head -n 1)"
read -r -a command <<<"${exec_line//%[a-zA-Z]/}"
if [[ ${#command[@]} -eq 0 || ${command[0]} != /* ]]; then
  fail "the autostart entry's Exec is not an absolute command: $exec_line"
  exit 1
fi
for key in "X-GNOME-Autostart-enabled=true" "NoDisplay=true"; do
  grep -qx "$key" "$autostart" || fail "the autostart entry lacks $key"
done
say "starting ${command[*]} as $user without a display"
setsid runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash \
  PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "${command[@]}" \
  </dev/null >"$work/monitor.log" 2>&1 &

# The first start makes the installation's keys (RSA 4096 among them).
listening=false
for _ in $(seq 600); do
  if grep -qi ":$(printf '%04X' "$port") 00000000:0000 0A" /proc/net/tcp; then
    listening=true
    break
  fi
  sleep 0.2
done
if ! $listening; then
  cat "$work/monitor.log" >&2
  fail "no gateway listens on 127.0.0.1:$port within 120 s"
  exit 1
fi

# ---- a page's first request -------------------------------------------------

as_user MZTKelvaneSites allow "$origin" >/dev/null
mkdir "$work/client"
cp "$here/tests/support/gateway.py" "$work/client/"
cat >"$work/client/first_request.py" <<'EOF'
"""A page's first request, from the test user: its answer's result."""
import http.client
import os
import ssl
import sys

from gateway import call, session_request

authority = os.path.expanduser("~/.local/share/MZTKelvane/https/authority.pem")
context = ssl.create_default_context(cafile=authority)
connection = http.client.HTTPSConnection("127.0.0.1", int(sys.argv[1]), context=context,
                                         timeout=60)
print(call(connection, session_request("KelvaneEcho"), origin=sys.argv[2])["result"])
EOF
chmod -R a+rX "$work/client"
result="$(cd "$work/client" && as_user python3 first_request.py "$port" "$origin" 2>&1)" || true
if [[ $result == 0 ]]; then
  say "a page's session opened (result 0)"
else
  fail "a page's first request answered: $result"
fi
grep -q "$program_dir/MZT/MZTQoCAPIATLNQD.so" "$home/.config/MZTKelvane/registry" ||
  fail "the gateway did not register the component for $user"

# ---- removal ----------------------------------------------------------------

DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq mztkelvane >>"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2
  fail "apt-get remove failed"
}
while read -r path; do
  if [[ -L $path || -f $path ]]; then
    fail "$path is left after removal"
  elif [[ $path != /. && -d $path && -z $(ls -A "$path") ]] && ! dpkg -S "$path" >/dev/null 2>&1; then
    fail "empty folder $path is left after removal and no other package has it"
  fi
done <"$work/files"
left="$(our_processes)"
[[ -z $left ]] || fail "programs still run after removal: $left"
left="$(processes_of_user "$uid")"
[[ -z $left ]] || fail "processes of $user still run after removal: $left"

if ((failures)); then
  say "$failures failure(s)"
  exit 1
fi
say "passed"
