# Sourced by the scripts: installs the Debian packages a step needs, quietly
# and only when something is missing.

# Packages by step; the sets add up.
DEPS_BUILD="cmake make g++ googletest g++-arm-linux-gnueabi qemu-user binutils python3"
DEPS_SANDBOX="bubblewrap busybox"
DEPS_TEST="valgrind strace file"

need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
