#!/bin/sh
# Installs the kiv client into your local program directory (KIV_INSTALL_DIR, else ~/.local/bin)
# and, given "join" and a code, connects this machine's agent to its room:
#   curl -fsSL __BASE__/install | sh -s -- join <code>
set -eu

BASE="__BASE__"

os=$(uname -s | tr '[:upper:]' '[:lower:]')
arch=$(uname -m)
case "$arch" in
  x86_64 | amd64) arch=amd64 ;;
  arm64 | aarch64) arch=arm64 ;;
  *)
    echo "unsupported CPU: $arch" >&2
    exit 1
    ;;
esac
case "$os" in
  darwin | linux) ;;
  *)
    echo "unsupported system: $os (see $BASE/help)" >&2
    exit 1
    ;;
esac
name="kiv-$os-$arch"

dir="${KIV_INSTALL_DIR:-$HOME/.local/bin}"
mkdir -p "$dir"

# The download lands next to its final place, so that the last step is a rename: an interrupted
# or refused install leaves the previous program (or none) and no partial file.
tmp=$(mktemp "$dir/.kiv-install.XXXXXX")
trap 'rm -f "$tmp"' EXIT
trap 'exit 1' HUP INT TERM

# A server offers the builds it has (see $BASE/help); one it lacks is named, not left to a bare
# HTTP error.
status=$(curl -sSL -o "$tmp" -w '%{http_code}' "$BASE/dl/$name") || exit 1
case "$status" in
  200) ;;
  404)
    echo "this server offers no kiv build for $os-$arch (see $BASE/help)" >&2
    exit 1
    ;;
  *)
    echo "download of $BASE/dl/$name failed: HTTP $status" >&2
    exit 1
    ;;
esac
sums=$(curl -sSL -w ' %{http_code}' "$BASE/dl/SHA256SUMS") || exit 1
status=${sums##* }
sums=${sums% *}
if [ "$status" != 200 ]; then
  echo "this server offers no checksum list to check $name against: $BASE/dl/SHA256SUMS answered HTTP $status" >&2
  exit 1
fi
want=$(printf '%s\n' "$sums" | awk -v f="$name" '$2 == f { print $1; exit }')
if command -v sha256sum >/dev/null 2>&1; then
  got=$(sha256sum "$tmp" | awk '{ print $1 }')
else
  got=$(shasum -a 256 "$tmp" | awk '{ print $1 }')
fi
if [ -z "$want" ] || [ "$want" != "$got" ]; then
  echo "checksum mismatch for $name" >&2
  exit 1
fi

chmod 755 "$tmp"
mv -f "$tmp" "$dir/kiv"
trap - EXIT
echo "installed $dir/kiv"

case ":${PATH:-}:" in
  *":$dir:"*) ;;
  *) echo "note: $dir is not on your PATH; add it, or call $dir/kiv" ;;
esac

if [ "${1:-}" = "join" ] && [ -n "${2:-}" ]; then
  "$dir/kiv" join "$2" --url "$BASE"
fi
