# Sourced by the scripts that install packages: apt-get that waits for the package
# manager's lock instead of failing at once when another one (unattended-upgrades, a
# second apt-get) holds it, and says that it waits.
#
#   KWEB_APT_LOCK_TIMEOUT  seconds to wait for the lock [600]
#
# Needs APT_SUDO (an array: empty as root, else sudo) and a name for the messages in
# APT_WHO.

APT_LOCK_TIMEOUT="${KWEB_APT_LOCK_TIMEOUT:-600}"

# The process that holds one of apt's and dpkg's locks (a POSIX lock in /proc/locks on
# the lock file's inode), as "PID, name"; nothing when none is held.
apt_lock_holder() {
  local f ino pid
  for f in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock; do
    ino="$(stat -c %i "$f" 2>/dev/null)" || continue
    pid="$(awk -v ino="$ino" '$2 != "->" { n = split($6, a, ":"); if (a[n] == ino) { print $5; exit } }' /proc/locks 2>/dev/null)"
    if [ -n "$pid" ]; then
      echo "$pid, $(cat "/proc/$pid/comm" 2>/dev/null || echo "?")"
      return 0
    fi
  done
}

# apt-get with the lock time-out; the arguments are apt-get's.
apt_get() {
  local holder
  holder="$(apt_lock_holder || true)"
  if [ -n "$holder" ]; then
    echo "$APT_WHO: another package manager holds the package lock (process $holder); waiting for it, at most ${APT_LOCK_TIMEOUT} s (KWEB_APT_LOCK_TIMEOUT)"
  fi
  "${APT_SUDO[@]}" apt-get -o "DPkg::Lock::Timeout=$APT_LOCK_TIMEOUT" "$@"
}
