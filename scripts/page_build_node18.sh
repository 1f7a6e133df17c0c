#!/usr/bin/env bash
# Builds the page with Debian 12's own Node.js 18, whatever node this machine has, and checks that
# it gives the same files as the normal build; then runs COMMAND, if given, with that node too.
#   scripts/page_build_node18.sh REFERENCE_DIST [COMMAND ...]
# REFERENCE_DIST is the normal build's output, e.g. build/ui/dist; COMMAND runs in the top folder,
# for instance a browser test: node tests/ui/run.mjs screens.test.mjs.
# Debian's node runs only with its own files in place (libnode, and acorn, cjs-module-lexer and
# undici under /usr/share/nodejs), so they are downloaded and unpacked into a scratch folder and laid
# over the system's in a private mount namespace; nothing outside that namespace changes.
# QB_SIGNALING_HOST and QB_STUN_HOST must be those of the reference build.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
reference=${1:?usage: $0 REFERENCE_DIST [COMMAND ...]}
shift
: "${QB_SIGNALING_HOST:?}" "${QB_STUN_HOST:?}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qb-node18.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"

# Debian's own version, even where another repository (NodeSource) supplies a newer nodejs: the one
# libnode108 comes with, as only Debian builds that library.
version=$(apt-cache policy libnode108 | awk '/Candidate:/ {print $2}')
if [[ -z $version || $version == "(none)" ]]; then
  echo "Debian's libnode108 is not known to apt (apt-get update first)" >&2
  exit 1
fi
(cd "$scratch" && apt-get download -q "nodejs=$version" "libnode108=$version" node-acorn \
  node-cjs-module-lexer node-undici >/dev/null 2>"$scratch/download.log") || {
  cat "$scratch/download.log" >&2
  exit 1
}
for deb in "$scratch"/*.deb; do dpkg-deb -x "$deb" "$scratch/root"; done

inner=$(
  cat <<'EOF'
set -euo pipefail
# Only the node binary and /usr/share/nodejs change: the rest of /usr/share stays visible below.
mount -t overlay overlay -o "lowerdir=$QB_N18/usr/share:/usr/share" /usr/share
mount --bind "$QB_N18/usr/bin/node" "$(command -v node)"
export LD_LIBRARY_PATH=$QB_N18/usr/lib/x86_64-linux-gnu
version=$(node --version)
if [[ $version != v18.* ]]; then
  echo "expected Debian's node 18, found $version" >&2
  exit 1
fi
echo "page build with Debian's node $version"
node node_modules/vite/bin/vite.js build --logLevel warn --config ui/vite.config.js
if ! diff -r "$QB_REFERENCE" "$QB_UI_OUT_DIR"; then
  echo "the page built with node 18 differs from the normal build in $QB_REFERENCE" >&2
  exit 1
fi
echo "the page built with node 18 is the normal build's, file for file"
if (($#)); then "$@"; fi
EOF
)
ns=(unshare -m)
[[ $(id -u) -eq 0 ]] || ns=(unshare -r -m)
cd "$top"
QB_N18="$scratch/root" QB_UI_OUT_DIR="$scratch/dist" QB_REFERENCE="$reference" \
  "${ns[@]}" bash -c "$inner" page_build_node18 "$@"
