#!/usr/bin/env bash
# Installs the system packages and Python tools velstrand builds and tests with.
# Safe to run again: only what is missing is installed.
set -euo pipefail

debs=(build-essential cmake ninja-build pkg-config python3-dev python3-pip python3-venv
      libssl-dev zlib1g-dev libtbb-dev libabsl-dev libfmt-dev libgtest-dev libbenchmark-dev)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

py=${PYTHON:-python3}
pip_args=(--quiet --disable-pip-version-check --root-user-action=ignore)
# Debian's system Python refuses global installs unless told otherwise.
if "$py" -m pip install --help 2>/dev/null | grep -q -- --break-system-packages; then
  if [ -f "$("$py" -c 'import sysconfig;print(sysconfig.get_path("stdlib"))')/EXTERNALLY-MANAGED" ]; then
    pip_args+=(--break-system-packages)
  fi
fi
"$py" -m pip install "${pip_args[@]}" "scikit-build-core>=0.9" "cmake>=3.26" ninja pytest hypothesis
