#!/usr/bin/env bash
# Builds and installs the velstrand module into the current Python with pip.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
args=(--quiet --disable-pip-version-check --no-build-isolation --root-user-action=ignore)
if [ -f "$("$py" -c 'import sysconfig;print(sysconfig.get_path("stdlib"))')/EXTERNALLY-MANAGED" ]; then
  args+=(--break-system-packages)
fi
"$py" -m pip install "${args[@]}" .
