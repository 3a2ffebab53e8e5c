#!/usr/bin/env bash
# Runs the README's test command (or its run command) on a fresh clone inside a pristine
# Debian tree, as a new developer on a new machine would: as an ordinary account made
# as adduser makes it, with the umask 0002 Debian gives it and sudo for the set-up's
# apt-get, on a clone in its home:
#   scripts/pristine-check.sh [release: bookworm (default) or trixie] [git ref, default HEAD] [test (default) or run]
#
# The tree (debootstrap minbase plus the compiler, CMake, GoogleTest, Google Benchmark,
# the GL/X11 headers, git, python3, sudo and procps, from this machine's Debian mirror)
# is built once per release into $TESSELLA_PRISTINE_CACHE/<release> (default
# /var/tmp/tessella-pristine) and reused. Each run starts from it untouched: an overlay takes whatever the run installs
# or builds, and is thrown away afterwards. For checking a change to the set-up or the
# test tooling by hand before it lands; needs root.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
suite=${1:-bookworm}
ref=${2:-HEAD}
command=${3:-test}
case $suite in
bookworm | trixie) ;;
*) echo "pristine-check: release is bookworm or trixie, not '$suite'" >&2; exit 2 ;;
esac
case $command in
test | run) ;;
*) echo "pristine-check: command is test or run, not '$command'" >&2; exit 2 ;;
esac
cache=${TESSELLA_PRISTINE_CACHE:-/var/tmp/tessella-pristine}/$suite
base=$cache/base
run=$cache/run
root=$run/root
tree_packages=g++,cmake,libgtest-dev,libbenchmark-dev,libgl-dev,libx11-dev,git,python3,sudo,procps

[ "$(id -u)" -eq 0 ] || { echo "pristine-check: run as root (debootstrap, mounts, chroot)" >&2; exit 2; }
commit=$(git -C "$repo" rev-parse --verify "$ref^{commit}")

# The first Debian archive and security archive URIs named in this machine's apt sources
# (one-line or deb822 format).
apt_uris() {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
        grep -oE '^[[:space:]]*(deb[[:space:]]+(\[[^]]*\][[:space:]]+)?|URIs:[[:space:]]+)[^[:space:]]+' |
        grep -oE '[^[:space:]]+$'
}
mirror=$(apt_uris | grep -m1 -E '/debian/?$' || true)
security=$(apt_uris | grep -m1 -E '/debian-security/?$' || true)
[ -n "$mirror" ] || { echo "pristine-check: no Debian mirror in /etc/apt/sources*" >&2; exit 2; }

build_tree() {
    command -v debootstrap >/dev/null || {
        apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap
    }
    rm -rf "$base" && mkdir -p "$base"
    debootstrap --variant=minbase --include="$tree_packages" "$suite" "$base" "$mirror"
    {
        echo "deb $mirror $suite main"
        echo "deb $mirror $suite-updates main"
        [ -z "$security" ] || echo "deb $security $suite-security main"
    } >"$base/etc/apt/sources.list"
    chroot "$base" apt-get clean
    touch "$cache/base.complete"
}

mounted=()
unmount_all() {
    [ ${#mounted[@]} -gt 0 ] || return 0
    # Whatever the test command left running in the tree holds its mounts.
    local pid
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
        [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ] && kill -9 "$pid" 2>/dev/null
    done
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}"
    done
    mounted=()
}
trap unmount_all EXIT

mount_in_tree() { # mount options... target
    mount "$@"
    mounted+=("${*: -1}")
}

mkdir -p "$cache"
exec 9>"$cache/lock"
flock -n 9 || { echo "pristine-check: another run holds $cache" >&2; exit 2; }
[ -e "$cache/base.complete" ] || build_tree
# The time given is the command's own, without building the tree the first time.
start=$SECONDS

# A run killed before its trap ran left its mounts: never delete through them.
mapfile -t mounted < <(awk -v run="$run/" 'index($2, run) == 1 { print $2 }' /proc/mounts)
unmount_all
rm -rf --one-file-system "$run" && mkdir -p "$run"/{upper,work,root}
mount_in_tree -t overlay overlay -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/work" "$root"
mount_in_tree -t proc proc "$root/proc"
mount_in_tree --bind /sys "$root/sys"
mount_in_tree --bind /dev "$root/dev"
mount_in_tree --bind /dev/pts "$root/dev/pts"
mount_in_tree -t tmpfs tmpfs "$root/dev/shm"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The machine's names, as Debian's installer writes them (sudo looks its host up).
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(hostname)" >"$root/etc/hosts"

# The developer's account: a group of its own, bash, a home only it can enter (as
# adduser makes them on Debian 12 and 13), in the sudo group, whose sudo asks no
# password here as no one is at the keyboard.
user=developer
home=/home/$user
chroot "$root" useradd --create-home --home-dir "$home" --shell /bin/bash --user-group --groups sudo "$user"
chmod 0700 "$root$home"
echo "$user ALL=(ALL:ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/$user"
chmod 0440 "$root/etc/sudoers.d/$user"
uid=$(chroot "$root" id -u "$user")
gid=$(chroot "$root" id -g "$user")
sudo_gid=$(chroot "$root" getent group sudo | cut -d : -f 3)

git clone -q --no-checkout "$repo" "$root$home/tessella"
git -C "$root$home/tessella" fetch -q "$repo" "$commit"
chown -R "$uid:$gid" "$root$home/tessella"

echo "pristine-check: running scripts/$command.sh as $user (umask 0002) on $(git -C "$repo" log -1 --format='%h %s' "$commit")"
status=0
# The environment of a login on the console, with the PATH Debian gives an ordinary
# user; the files are checked out under the user's umask. CI=1 as in CI: the fuzzer
# then starts from its fixed seed, so the result is CI's.
chroot --userspec="$uid:$gid" --groups="$gid,$sudo_gid" "$root" /usr/bin/env -i HOME="$home" USER="$user" \
    LOGNAME="$user" SHELL=/bin/bash TERM="${TERM:-dumb}" PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games CI=1 \
    bash -c "umask 0002 && cd ~/tessella && git checkout -q --detach $commit && scripts/$command.sh" || status=$?
unmount_all
rm -rf --one-file-system "$run"

elapsed=$((SECONDS - start))
result=PASS
[ "$status" -eq 0 ] || result="FAIL (exit status $status)"
printf 'pristine-check: %s, %s.sh of %s on Debian %s, %dm%02ds\n' "$result" "$command" \
    "$(git -C "$repo" rev-parse --short "$commit")" "$suite" $((elapsed / 60)) $((elapsed % 60))
exit "$status"
