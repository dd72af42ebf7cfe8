#!/usr/bin/env bash
# Installs every Debian package the shell and its tests need. Idempotent: does
# nothing (and says nothing) when all of them are present. Run as root.
#
# Packages are installed without their recommendations, so whatever the shell
# needs at run time is named here even when a library only recommends it
# (ca-certificates: libcurl and the web view verify servers against the system's
# certificate store).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang ca-certificates
  libwebkit2gtk-4.1-dev libgtk-3-dev libsoup-3.0-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev libarchive-dev nlohmann-json3-dev
  libbrotli-dev libicu-dev libpng-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  libxtst-dev xvfb xauth openbox minisign openssl imagemagick nodejs
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  dbus-daemon dbus-x11 at-spi2-core
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]} (with what they depend on; this takes a few minutes)" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update
# apt's own output: each package as it is fetched, unpacked and set up.
apt-get install -y --no-install-recommends "${missing[@]}"
