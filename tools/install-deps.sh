#!/usr/bin/env bash
# Installs what building and testing need and is not there yet: Debian packages with
# apt-get, Python packages with pip. Does nothing when everything is present.
set -euo pipefail

PYTHON=${PYTHON:-python3}
SUDO=""
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then SUDO=sudo; fi

debs=(g++ make pkg-config libhdf5-dev hdf5-tools libsqlite3-dev sqlite3 libssl-dev nlohmann-json3-dev zlib1g-dev libdeflate-dev libgtest-dev)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

pips=()
"$PYTHON" -c "import numpy" 2>/dev/null || pips+=(numpy)
"$PYTHON" -c "import pyarrow" 2>/dev/null || pips+=(pyarrow)
"$PYTHON" -c "import pytest" 2>/dev/null || pips+=(pytest)
# The tests read store files with h5py to check what is on disk, and check the interchange
# schemas with jsonschema.
"$PYTHON" -c "import h5py" 2>/dev/null || pips+=(h5py)
"$PYTHON" -c "import jsonschema" 2>/dev/null || pips+=(jsonschema)
"$PYTHON" -c "import scikit_build_core" 2>/dev/null || pips+=(scikit-build-core)
# The tests render instants in named zones; without a system zone database zoneinfo needs tzdata.
"$PYTHON" -c "import zoneinfo; zoneinfo.ZoneInfo('America/Denver')" 2>/dev/null || pips+=(tzdata)
if [ ${#pips[@]} -gt 0 ]; then
  echo "installing Python packages: ${pips[*]}"
  "$PYTHON" -m pip install -q "${pips[@]}"
fi
