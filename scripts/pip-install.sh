#!/usr/bin/env bash
# Runs pip install in the current Python (PYTHON, default python3) with the
# project's arguments; installs the velstrand package from this tree unless
# other arguments name what to install (e.g. -r requirements-test.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
args=(--quiet --disable-pip-version-check --no-build-isolation --root-user-action=ignore)
# Debian's system Python refuses installs outside a venv unless told otherwise;
# inside a venv the marker does not apply.
if [ "$("$py" -c 'import sys;print(sys.prefix == sys.base_prefix)')" = True ] &&
   [ -f "$("$py" -c 'import sysconfig;print(sysconfig.get_path("stdlib"))')/EXTERNALLY-MANAGED" ]; then
  args+=(--break-system-packages)
fi
(($#)) || set -- .
"$py" -m pip install "${args[@]}" "$@"
