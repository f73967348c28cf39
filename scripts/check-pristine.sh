#!/usr/bin/env bash
# Proves the README's two commands on a pristine Debian 12 machine: makes a
# minimal Debian 12 root with debootstrap (from this machine's own apt
# sources), clones the committed checkout into it with ../shared beside it,
# then runs there the README's test command and its run command with
# --help, and prints the time of each phase.
#
# Run it by hand, as root, before a change to the install script, the build
# or the examples lands: CI runs on a machine that already has what earlier
# runs installed, so a package the scripts forget shows only here. It takes
# about an hour on two cores (most of it the cold build). Pin it with
# taskset to see a two-core board's time.
#
# Usage: scripts/check-pristine.sh [ROOT_DIR]   (default: a new temporary
# directory; deleted afterwards unless OSTRANE_KEEP_ROOT=1)
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "check-pristine: run as root (debootstrap and chroot need it)" >&2
  exit 2
fi

root="${1:-$(mktemp -d /var/tmp/ostrane-pristine.XXXXXX)}"
mounted=()

phase_start=0
phase() {
  if [ "$phase_start" -ne 0 ]; then
    echo "== phase done: $phase_name: $(( $(date +%s) - phase_start )) s"
  fi
  phase_name="$1"
  phase_start=$(date +%s)
  [ -n "$phase_name" ] && echo "== phase: $phase_name"
  return 0
}

cleanup() {
  local i
  for (( i=${#mounted[@]}-1; i>=0; i-- )); do
    umount -l "${mounted[$i]}" 2>/dev/null || true
  done
  if [ "${OSTRANE_KEEP_ROOT:-0}" != 1 ] && [ -z "${1:-}" ]; then
    rm -rf --one-file-system "$root"
  fi
}
trap 'cleanup "$@"' EXIT

# The README's commands, read from the README itself so that this script
# checks what a reader is told to type.
readme_command() {
  awk -v lead="$1" '
    index($0, lead) == 1 { found = 1; next }
    found && /^    [^ ]/ { sub(/^    /, ""); print; exit }
  ' README.md
}
test_command=$(readme_command "Build and run every test")
run_command=$(readme_command "Start the server")
if [ -z "$test_command" ] || [ -z "$run_command" ]; then
  echo "check-pristine: cannot find the run and test commands in README.md" >&2
  exit 1
fi
echo "test command: $test_command"
echo "run command:  $run_command --help"

# This machine's Debian sources (deb822 or one-line form), nothing else.
mirror=$(grep -hE '^(URIs:|deb ) *' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null \
  | grep -o 'http[^ ]*/debian/\?' | head -n 1 || true)
mirror="${mirror:-http://deb.debian.org/debian}"

total_start=$(date +%s)
phase "debootstrap (bookworm from $mirror)"
if ! command -v debootstrap >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 \
  || { tail -n 20 "$root.debootstrap.log" >&2; exit 1; }
rm -f "$root.debootstrap.log"
for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list; do
  [ -f "$f" ] || continue
  if grep -q 'debian' "$f" && ! grep -qE 'nodesource|google' "$f"; then
    cp "$f" "$root$f"
  fi
done
cp /etc/resolv.conf "$root/etc/resolv.conf"

phase "clone the checkout and ../shared"
mkdir -p "$root/work/shared"
git clone -q --no-hardlinks "$checkout" "$root/work/main"
for m in proc sys dev dev/pts; do
  mount --bind "/$m" "$root/$m"
  mounted+=("$root/$m")
done
mount -t tmpfs tmpfs "$root/dev/shm"
mounted+=("$root/dev/shm")
if [ -d "$checkout/../shared" ]; then
  mount --bind "$checkout/../shared" "$root/work/shared"
  mount -o remount,bind,ro "$root/work/shared"
  mounted+=("$root/work/shared")
fi

in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb bash -c "cd /work/main && $1"
}

phase "test command (installs, builds, runs every test)"
in_root "$test_command"

phase "run command --help"
in_root "$run_command --help" | head -n 5

phase ""
echo "== pristine check passed in $(( $(date +%s) - total_start )) s"
