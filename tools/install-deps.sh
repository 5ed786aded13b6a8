#!/usr/bin/env bash
# Installs what building and testing need and is not there yet: Debian packages with apt-get,
# and the project's Python environment (VENV, made from PYTHON) with the Python packages in it.
# Does nothing when everything is present. Python packages go into the environment only, never
# into PYTHON's own site-packages, so Debian's own python3 (which refuses pip installs) works too.
set -euo pipefail

PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}
SUDO=""
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then SUDO=sudo; fi

debs=(g++ make pkg-config libhdf5-dev hdf5-tools libsqlite3-dev sqlite3 libssl-dev nlohmann-json3-dev zlib1g-dev libdeflate-dev libgtest-dev acl)
if ! command -v "$PYTHON" >/dev/null 2>&1; then
  if [ "$PYTHON" = python3 ]; then debs+=(python3); else echo "no interpreter $PYTHON" >&2; exit 1; fi
fi
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
# Debian splits its interpreter: the venv module (with ensurepip) and the C headers that the
# extension module builds against come in packages of their own.
if command -v "$PYTHON" >/dev/null 2>&1; then
  "$PYTHON" -c 'import ensurepip, venv' 2>/dev/null || missing+=(python3-venv)
  "$PYTHON" -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
    2>/dev/null || missing+=(python3-dev)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The environment belongs to one interpreter: a different PYTHON makes it anew.
base=$("$PYTHON" -c 'import os, sys; print(os.path.realpath(sys.executable))')
if [ ! -x "$VENV/bin/python" ] || [ "$(cat "$VENV/.made-from" 2>/dev/null)" != "$base" ]; then
  echo "making the Python environment $VENV from $base"
  rm -rf "$VENV"
  "$PYTHON" -m venv "$VENV"
  echo "$base" > "$VENV/.made-from"
fi
VPY="$VENV/bin/python"

pips=()
"$VPY" -c "import numpy" 2>/dev/null || pips+=(numpy)
"$VPY" -c "import pyarrow" 2>/dev/null || pips+=(pyarrow)
"$VPY" -c "import pytest" 2>/dev/null || pips+=(pytest)
# The tests read store files with h5py to check what is on disk, and check the interchange
# schemas with jsonschema.
"$VPY" -c "import h5py" 2>/dev/null || pips+=(h5py)
"$VPY" -c "import jsonschema" 2>/dev/null || pips+=(jsonschema)
"$VPY" -c "import scikit_build_core" 2>/dev/null || pips+=(scikit-build-core)
# The tests render instants in named zones; without a system zone database zoneinfo needs tzdata.
"$VPY" -c "import zoneinfo; zoneinfo.ZoneInfo('America/Denver')" 2>/dev/null || pips+=(tzdata)
if [ ${#pips[@]} -gt 0 ]; then
  echo "installing Python packages into $VENV: ${pips[*]}"
  "$VPY" -m pip install -q --disable-pip-version-check "${pips[@]}"
fi
