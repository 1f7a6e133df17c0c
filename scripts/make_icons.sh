#!/usr/bin/env bash
# Renders every picture of the program from the one source ui/artwork/quillbeam.svg: the page's
# logo and icon, the packaging icons and the window's default icon. The outputs are committed;
# run this again after changing the source.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
src="$top/ui/artwork/quillbeam.svg"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() { rsvg-convert -w "$1" -h "$1" "$src" -o "$2"; }

mkdir -p "$top/icons"
render 1024 "$top/ui/logo.png"
cp "$src" "$top/ui/quillbeam.svg"
render 32 "$top/icons/32x32.png"
render 128 "$top/icons/128x128.png"
render 256 "$top/icons/128x128@2x.png"
for size in 16 32 48 64 128 256 512 1024; do render "$size" "$tmp/$size.png"; done
# The window's default icon: the logo on the page's dark background, every pixel opaque.
rsvg-convert -w 32 -h 32 --background-color='#020617' "$src" -o "$tmp/window.png"

python3 "$top/scripts/icon_files.py" "$tmp" "$top/icons"
