#!/usr/bin/env bash
# Draws the Quillmoor application icon and writes the three forms the bundle
# settings name: icons/qm-direct/icon.png (1024x1024 RGBA), icon.icns, icon.ico.
# The drawing below is the icon's only source; rerun this script after changing it
# and commit the three files. Needs ImageMagick (convert) and python3.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/icons/qm-direct"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# A rounded tile in moor green with a white ring and a quill-like tail: a "Q".
convert -size 1024x1024 xc:none \
    -fill '#1f6f5c' -draw 'roundrectangle 64,64 959,959 200,200' \
    -fill none -stroke white -strokewidth 86 -draw 'circle 512,480 512,250' \
    -stroke none -fill white -draw 'polygon 560,600 800,840 720,880 520,660' \
    -fill '#e8c872' -draw 'circle 512,480 512,440' \
    "$work/source.png"

# Plain 8-bit RGBA without ancillary chunks, so every decoder reads the same pixels.
convert "$work/source.png" -strip -define png:exclude-chunks=date,time PNG32:"$out/icon.png"

convert "$out/icon.png" -define icon:auto-resize=256,128,64,48,32,16 "$out/icon.ico"

# ICNS: a big-endian container of PNG images, one per size.
for size in 16 32 64 128 256 512 1024; do
    convert "$out/icon.png" -resize ${size}x${size} -strip PNG32:"$work/icon_$size.png"
done
python3 - "$work" "$out/icon.icns" <<'PY'
import struct, sys
work, target = sys.argv[1], sys.argv[2]
kinds = [("icp4", 16), ("icp5", 32), ("icp6", 64), ("ic07", 128),
         ("ic08", 256), ("ic09", 512), ("ic10", 1024)]
body = b""
for kind, size in kinds:
    data = open(f"{work}/icon_{size}.png", "rb").read()
    body += kind.encode() + struct.pack(">I", len(data) + 8) + data
open(target, "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY

identify "$out/icon.png" "$out/icon.ico" >&2
