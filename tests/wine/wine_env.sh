# Sourced by the Wine test scripts as `source wine_env.sh NAME "$@"`: takes the executable from the
# script's first argument ($exe), makes a throwaway Wine prefix and work directory ($work), and at
# exit stops the prefix's wineserver and removes both (KEEP=1 keeps them for a look). Also gives
# `check` (tests/support/checks.sh) and `has FILE TEXT` for files in $work.
if [[ $# -ne 2 || ! -f "$2" ]]; then
  echo "usage: $0 path/to/skerrow.exe" >&2
  exit 2
fi
exe=$(realpath "$2")

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d -t "skerrow-wine-$1.XXXXXX")
export WINEPREFIX
work=$(mktemp -d -t "skerrow-$1.XXXXXX")

cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  if [[ -n ${KEEP:-} ]]; then
    echo "kept $WINEPREFIX and $work"
    return
  fi
  rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
has() { grep -qF -- "$2" "$work/$1"; }
