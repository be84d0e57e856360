#!/usr/bin/env bash
# Sourced by the scripts: installs the Debian packages a step needs, quietly
# and only when something is missing.
#
# usage: . scripts/deps.sh; need_packages $DEPS_BUILD ...; need_npm_packages DIR
#   Run on its own it installs nothing: it prints this text.

# Packages by step; the sets add up.
DEPS_BUILD="cmake make g++ googletest g++-arm-linux-gnueabi qemu-user binutils python3"
# The simulated board serves with busybox httpd or lighttpd, lighttpd over
# HTTPS with its TLS module and a key and certificate openssl makes.
DEPS_SANDBOX="bubblewrap busybox lighttpd lighttpd-mod-openssl openssl"
DEPS_TEST="valgrind strace file"
# The board build on musl (preset board-musl).
DEPS_MUSL="musl-dev:armel"
# The emulated board: the emulator, the kernel's source and what building it
# takes, what unpacking Debian's busybox source takes (scripts/emuboard
# fetches it and builds the board's busybox), and ssh-keygen and ssh for the
# board's ssh keys and its tests.
DEPS_EMUBOARD="qemu-system-arm linux-source-6.1 bc bison flex xz-utils dpkg-dev bzip2 openssh-client"
# libFuzzer and its sanitizer runtimes come with clang.
DEPS_FUZZ="clang libclang-rt-14-dev"
# Browser tests: Debian's Chromium, and Node.js with npm only when the machine
# has none (a Node.js from elsewhere may conflict with Debian's npm).
DEPS_BROWSER="chromium"
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || DEPS_BROWSER="$DEPS_BROWSER nodejs npm"

need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo= arch
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  # Packages of another architecture (name:arch) need it added first.
  for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/^.*:\(.*\)$/\1/p' | sort -u); do
    dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
  done
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # Debian's lighttpd starts a service of its own on port 80 where systemd
  # runs; the tests start lighttpd themselves, on 127.0.0.1 only.
  if printf '%s\n' "${missing[@]}" | grep -qx lighttpd && [ -d /run/systemd/system ]; then
    $sudo systemctl disable --now lighttpd >/dev/null 2>&1 || true
  fi
}

# Installs the npm packages of DIR from its package-lock.json, only when the
# lock file changed since the last install. Never downloads a browser.
need_npm_packages() {
  local dir=$1 stamp=$1/node_modules/.installed-lock
  cmp -s "$dir/package-lock.json" "$stamp" 2>/dev/null && return 0
  echo "installing npm packages in $dir"
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null) || return 1
  cp "$dir/package-lock.json" "$stamp"
}

# Run rather than sourced: nothing to do but say what it is for.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  sed -n '2,/^$/{/^$/d;s/^# \{0,1\}//;p}' "$0"
  exit 0
fi
