#!/usr/bin/env bash
# Installs what is missing, builds and installs velstrand, runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/pip-install.sh
"${PYTHON:-python3}" examples/quickstart.py
