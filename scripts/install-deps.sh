#!/usr/bin/env bash
# Installs the system packages and Python build tools velstrand builds with.
# Safe to run again: only what is missing is installed. abseil is not among
# them: the build compiles it from Debian's source (cmake/StaticDeps.cmake).
set -euo pipefail

debs=(build-essential cmake ninja-build pkg-config python3-dev python3-pip python3-venv
      libssl-dev zlib1g-dev libfmt-dev libgtest-dev libbenchmark-dev)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The build tools the pip install of the module needs (scripts/pip-install.sh
# builds without isolation); the test tools are pinned in
# requirements-test.txt, which scripts/test.sh installs.
bash "$(dirname "$0")/pip-install.sh" "scikit-build-core>=0.9" "cmake>=3.26" ninja
