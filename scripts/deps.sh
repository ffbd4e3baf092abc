#!/usr/bin/env bash
# Installs, through apt-get, whatever the build, the tests and the fixtures
# need and this machine lacks.  Quiet when everything is there.
set -euo pipefail
packages=(cmake ninja-build clang lld llvm libclang-rt-14-dev zlib1g-dev libisal-dev libgtest-dev python3
          libc6-dev-i386 lib32gcc-12-dev lib32stdc++-12-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
