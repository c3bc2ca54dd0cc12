#!/usr/bin/env bash
# Makes sure make bench has oiiotool (openimageio-tools), the yardstick
# scripts/bench-shade.sh holds the whole shade command to. install-deps.sh,
# which make bench runs first, installs it for the suite already, so this
# finds it there; it installs it only for a bench run without that. Does
# nothing, offline, when oiiotool is already there.
set -euo pipefail

if command -v oiiotool >/dev/null 2>&1; then
  echo "install-bench-deps: oiiotool present"
  exit 0
fi

sudo_if_needed() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

export DEBIAN_FRONTEND=noninteractive
# Package lists from an earlier update are enough when they know the package.
if ! apt-cache show openimageio-tools >/dev/null 2>&1; then
  sudo_if_needed apt-get update -q
fi
echo "install-bench-deps: installing openimageio-tools"
sudo_if_needed apt-get install -y -q --no-install-recommends openimageio-tools
