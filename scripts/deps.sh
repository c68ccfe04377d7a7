#!/usr/bin/env bash
# Installs, through apt-get, every Debian package that building, testing and
# running bramlo needs and that this machine does not have yet.
set -euo pipefail
packages=(cmake make g++ pkg-config clang clang-format libclang-rt-14-dev libgtest-dev
          libgmock-dev libbenchmark-dev libxml2-dev libmp3lame-dev libvorbis-dev libogg-dev
          libtheora-dev time procps)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
