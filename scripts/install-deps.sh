#!/bin/sh
# Installs the Debian packages that building and testing need, when any is
# missing. Uses sudo when not run as root.
set -eu
PACKAGES="cmake make g++ clang pkg-config binutils libgtest-dev libbenchmark-dev \
libsndfile1-dev libcli11-dev nlohmann-json3-dev libfmt-dev dpkg-dev python3-jsonschema libflac-dev libssl-dev libxml2-dev libsoxr-dev \
ffmpeg dvgrab chromium flac sox libxml2-utils mediainfo"
missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# shellcheck disable=SC2086
$SUDO apt-get install -y --no-install-recommends $missing
