#!/usr/bin/env bash
# Checks the release artefacts that scripts/package.sh puts into dist/:
# - the Debian package: its file list and control data, lintian without errors, install with dpkg,
#   skerrow --version from /usr/bin, both systemd units accepted by systemd-analyze verify, the
#   server's stop by SIGINT within the unit's stop time-out, remove and purge leaving nothing;
# - the Windows zip: its file list and the example POST configuration;
# - the NSIS installer under Wine in a throwaway prefix: silent install into a folder with a space
#   and onto PATH, skerrow.exe --version from that folder and --help through PATH in a new session,
#   the Apps & Features entry, an uninstaller that refuses while a service runs skerrow from the
#   folder (exit code 2 with _?=), and one that then removes files, entry and PATH, and leaves the
#   logs in ProgramData; an unknown /PATH= value refused before anything is created; /PATH=user,
#   and an uninstall with _?= that exits 0 and leaves the user's PATH as it was.
# Usage: tests/package/check.sh [DIST_DIR]   (needs root for dpkg; CI runs as root)
set -u

dist=$(realpath "${1:-dist}")
work=$(mktemp -d -t skerrow-package.XXXXXX)
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX="$work/wine"
export WINEPREFIX
installed_by_us=0

cleanup() {
  if [[ $installed_by_us = 1 ]]; then dpkg --purge skerrow >/dev/null 2>&1 || true; fi
  if [[ -d $WINEPREFIX ]]; then wineserver -k >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/../support/checks.sh"
skipped=0
skip() { echo "ok - # skip $1"; skipped=$((skipped + 1)); }
finish() {
  echo "$passed passed, $failed failed, $skipped skipped"
  [[ $failed = 0 ]]
  exit
}
same() {  # same EXPECTED ACTUAL: prints both when they differ
  if [[ $1 == "$2" ]]; then return 0; fi
  echo "  expected: $1" >&2
  echo "  actual:   $2" >&2
  return 1
}
same_files() {  # same_files EXPECTED_FILE ACTUAL_FILE
  diff -u "$1" "$2" >&2
}

# ---- the artefacts: one of each, all of one version -------------------------------------------
debs=("$dist"/skerrow_*_amd64.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  echo "not ok - exactly one skerrow_*_amd64.deb in $dist (found: ${debs[*]})"
  failed=$((failed + 1))
  finish
fi
deb=${debs[0]}
version=$(basename "$deb")
version=${version#skerrow_}
version=${version%_amd64.deb}
zip=$dist/skerrow-$version-win64.zip
setup=$dist/skerrow-$version-win64-setup.exe
check "version $version is 2.22.1- and a 7-hex revision" \
  bash -c '[[ $1 =~ ^2\.22\.1-[0-9a-f]{7}$ ]]' _ "$version"
check "the zip and the installer carry the same version" test -f "$zip" -a -f "$setup"

# ---- Debian package: contents and control data ------------------------------------------------
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort >"$work/deb.files"
sort >"$work/deb.expected" <<'LIST'
./etc/default/skerrow
./lib/systemd/system/skerrow-client@.service
./lib/systemd/system/skerrow-server.service
./usr/bin/skerrow
./usr/share/doc/skerrow/LICENSE
./usr/share/doc/skerrow/README.md
./usr/share/doc/skerrow/changelog.Debian.gz
./usr/share/doc/skerrow/copyright
./usr/share/doc/skerrow/uPlot-LICENSE
./usr/share/doc/skerrow/examples/client.conf
./usr/share/man/man1/skerrow.1.gz
LIST
# The monitoring files, as the source tree holds them.
monitoring_files=$(cd "$(dirname "$0")/../.." && find monitoring -type f | sort)
sed 's|^|./usr/share/skerrow/|' <<<"$monitoring_files" >>"$work/deb.expected"
sort -o "$work/deb.expected" "$work/deb.expected"
check "dpkg-deb --contents lists exactly the binary, docs, man page, units, defaults and monitoring files" \
  same_files "$work/deb.expected" "$work/deb.files"
dpkg-deb --contents "$deb" >"$work/deb.contents"
check "dpkg-deb --contents: /usr/bin/skerrow is root-owned and executable" \
  grep -qE '^-rwxr-xr-x root/root .* \./usr/bin/skerrow$' "$work/deb.contents"
check "control: package skerrow, version $version, amd64" \
  same "skerrow $version amd64" "$(dpkg-deb -f "$deb" Package Version Architecture | cut -d' ' -f2 | paste -sd' ')"
check "control: /etc/default/skerrow is a conffile" \
  same "/etc/default/skerrow" "$(dpkg-deb --info "$deb" conffiles)"

# The units ask for what the package promises: an unprivileged, confined service stopped like Ctrl+C.
dpkg-deb -x "$deb" "$work/root"
# (same_monitoring is defined with the zip's checks below; the deb's copy is checked there too.)
units_confined() {
  local unit setting
  for unit in skerrow-server.service skerrow-client@.service; do
    for setting in DynamicUser=yes CapabilityBoundingSet= NoNewPrivileges=yes ProtectSystem=strict \
                   ProtectHome=yes PrivateTmp=yes Restart=on-failure KillSignal=SIGINT; do
      if ! grep -qx "$setting" "$work/root/lib/systemd/system/$unit"; then
        echo "  $unit lacks $setting" >&2
        return 1
      fi
    done
  done
}
check "both units: dynamic user, no capabilities, strict protection, restart on failure, SIGINT" \
  units_confined

lintian_clean() {
  lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.out" 2>&1
  local rc=$?
  sed 's/^/  lintian: /' "$work/lintian.out"
  return $rc
}
if command -v lintian >/dev/null; then
  check "lintian reports no error" lintian_clean
else
  skip "lintian not installed (bash scripts/install-deps.sh)"
fi

# ---- Debian package: install, run, verify the units, remove, purge -----------------------------
if [[ $(id -u) -ne 0 ]]; then
  skip "dpkg install checks need root"
elif dpkg-query -W -f='${Status}' skerrow 2>/dev/null | grep -q 'installed'; then
  skip "a skerrow package is already installed here; not touching it"
  [[ ${CI:-} == true ]] && failed=$((failed + 1))
else
  installed_by_us=1
  check "dpkg -i installs the package" dpkg -i "$deb"
  check "/usr/bin/skerrow --version prints skerrow $version" \
    same "skerrow $version" "$(/usr/bin/skerrow --version 2>&1)"
  check "the man page was made from this binary" \
    bash -c 'zcat /usr/share/man/man1/skerrow.1.gz | grep -qF "skerrow $1"' _ "$version"

  # systemd-analyze also loads the units ours depend on, and with them whatever other packages
  # hooked onto those targets, and says what it thinks of them too: only the lines about our units
  # are judged. A failing status counts unless every line it printed is about another unit.
  verify_units() {
    systemd-analyze verify /lib/systemd/system/skerrow-server.service \
      /lib/systemd/system/skerrow-client@.service >"$work/verify.out" 2>&1
    local rc=$?
    grep -F 'skerrow' "$work/verify.out" >"$work/verify.ours"
    grep -vF 'skerrow' "$work/verify.out" >"$work/verify.others"
    sed 's/^/  systemd-analyze: /' "$work/verify.ours"
    sed 's/^/  systemd-analyze (another unit, not judged): /' "$work/verify.others"
    local unattributed
    unattributed=$(grep -cvE '[A-Za-z0-9@_.\-]+\.(service|socket|target|timer|path|mount|automount|swap|slice|scope|device)\b' \
      "$work/verify.others")
    [[ ! -s $work/verify.ours ]] && { [[ $rc = 0 ]] || [[ -s $work/verify.others && $unattributed = 0 ]]; }
  }
  check "systemd-analyze verify accepts both installed units, without a warning about them" verify_units

  # The stop the unit does (SIGINT, then at most TimeoutStopSec): the server drains for 5 s,
  # prints its final report and ends with 0 well within the time-out.
  sigint_stop() {
    local port=$((40000 + RANDOM % 20000)) pid start elapsed rc limit
    limit=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' /lib/systemd/system/skerrow-server.service)
    NO_COLOR=1 /usr/bin/skerrow --server --key 7 --base-port "$port" --num-sessions 1 127.0.0.1 \
      >"$work/server.out" 2>"$work/server.err" </dev/null &
    pid=$!
    sleep 1
    start=$SECONDS
    kill -INT "$pid"
    while kill -0 "$pid" 2>/dev/null && ((SECONDS - start < 40)); do sleep 0.2; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid"
    rc=$?
    elapsed=$((SECONDS - start))
    echo "  stopped after ${elapsed}s (unit allows ${limit}s), exit $rc" >&2
    [[ $rc = 0 && -n $limit && $elapsed -ge 4 && $elapsed -lt $limit ]] &&
      grep -q 'final:' "$work/server.out"
  }
  check "SIGINT: the server drains, prints its final report and exits 0 within TimeoutStopSec" \
    sigint_stop

  # An enabled unit leaves a link in /etc that purge takes away.
  systemctl enable skerrow-server.service >/dev/null 2>&1
  link=/etc/systemd/system/multi-user.target.wants/skerrow-server.service
  check "systemctl enable (offline) links the server unit" test -L "$link"
  echo "SKERROW_KEY=5" >>/etc/default/skerrow

  check "dpkg -r removes the package" dpkg -r skerrow
  removed_clean() {
    local f
    for f in /usr/bin/skerrow /lib/systemd/system/skerrow-server.service \
             /lib/systemd/system/skerrow-client@.service /usr/share/man/man1/skerrow.1.gz \
             /usr/share/doc/skerrow; do
      if [[ -e $f ]]; then echo "  left behind: $f" >&2; return 1; fi
    done
    grep -qx 'SKERROW_KEY=5' /etc/default/skerrow  # a changed conffile stays until purge
  }
  check "after dpkg -r: program, units, man page and docs gone, the edited conffile kept" removed_clean
  check "dpkg -P purges it" dpkg -P skerrow
  purged_clean() {
    [[ ! -e /etc/default/skerrow && ! -L $link ]] &&
      ! dpkg-query -W skerrow >/dev/null 2>&1
  }
  check "after purge: no conffile, no enable link, dpkg knows no skerrow" purged_clean
  installed_by_us=0
fi

# ---- Windows zip ------------------------------------------------------------------------------
python3 -m zipfile -l "$zip" | awk 'NR > 1 { print $1 }' | grep -v '/$' | sort >"$work/zip.files"
top=skerrow-$version-win64
printf '%s\n' "$top/LICENSE.txt" "$top/README.md" "$top/bin/skerrow.exe" "$top/post-example.json" \
  "$top/collector.py" "$top/uPlot-LICENSE.txt" >"$work/zip.expected"
sed "s|^|$top/|" <<<"$monitoring_files" >>"$work/zip.expected"
sort -o "$work/zip.expected" "$work/zip.expected"
check "the zip holds skerrow.exe, README, LICENSE, the example POST configuration, its collector and the monitoring files" \
  same_files "$work/zip.expected" "$work/zip.files"
python3 -m zipfile -e "$zip" "$work/zip"
same_monitoring() {  # same_monitoring DIR: DIR holds the source tree's monitoring files, byte for byte
  local f
  for f in $monitoring_files; do
    cmp "$(dirname "$0")/../../$f" "$1/${f#monitoring/}" >&2 || return 1
  done
}
check "the zip's monitoring files are the source tree's" same_monitoring "$work/zip/$top/monitoring"
check "the package's monitoring files are the source tree's" same_monitoring "$work/root/usr/share/skerrow/monitoring"
"$work/root/usr/bin/skerrow" --config >"$work/post-example.expected"
check "the zip's example POST configuration is what skerrow --config prints" \
  same_files "$work/post-example.expected" "$work/zip/$top/post-example.json"

# ---- Windows installer under Wine --------------------------------------------------------------
if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
  skip "wine not installed"
  finish
fi
wine wineboot -i </dev/null >/dev/null 2>&1  # creates the prefix (its notes stay out of the checks)
wineserver -w
drive=$WINEPREFIX/drive_c
dir_win='C:\skerrow test'
dir_unix="$drive/skerrow test"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\skerrow'
env_key='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
reg_value() {  # reg_value KEY NAME: the value's data (the installer is 64-bit, so is the view)
  wine reg query "$1" /v "$2" </dev/null 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$2 *REG_[A-Z_]* *//p" | grep .
}
in_path() { reg_value "$env_key" PATH | tr ';' '\n' | grep -qixF "$1"; }
export -f reg_value in_path

# win_run NAME COMMAND_LINE: runs one Windows command line exactly as written (NSIS wants /D= and
# _?= last and unquoted, even with a space in them, which an argument vector through Wine cannot
# give), from a batch file, bounded in time; returns its exit code.
win_run() {
  printf '@%s\r\n@exit /b %%errorlevel%%\r\n' "$2" >"$drive/$1.bat"
  timeout -k 5 120 wine cmd /c "C:\\$1.bat" </dev/null >/dev/null 2>&1
  local rc=$?
  wineserver -w
  return $rc
}
cp "$setup" "$drive/skerrow-setup.exe"
win_run install "C:\\skerrow-setup.exe /S /PATH=all /D=$dir_win"
rc=$?
check "silent install (/S /PATH=all /D=) exits 0" same 0 "$rc"
check "the installer put skerrow.exe, README, LICENSE, the example, its collector and the uninstaller in /D" \
  bash -c 'cd "$1" && test -f bin/skerrow.exe -a -f README.md -a -f LICENSE.txt -a -f post-example.json -a -f collector.py -a -f Uninstall.exe' _ "$dir_unix"
check "the installed skerrow.exe --version prints skerrow $version" \
  same "skerrow $version" "$(timeout -k 5 60 wine "$dir_win\\bin\\skerrow.exe" --version </dev/null 2>/dev/null | tr -d '\r')"
check "Apps & Features entry: skerrow $version with an uninstaller" \
  bash -c '[[ $(reg_value "$1" DisplayVersion) == "$2" ]] && reg_value "$1" UninstallString | grep -qF "Uninstall.exe"' \
  _ "$uninstall_key" "$version"
check "/PATH=all added $dir_win\\bin to the system PATH" in_path "$dir_win\\bin"
wineserver -k; wineserver -w
timeout -k 5 60 wine cmd /c skerrow --help </dev/null 2>/dev/null | tr -d '\r' >"$work/help.out"
check "a new session runs skerrow --help through PATH" grep -q -- '--install-service' "$work/help.out"

# A service registered by --install-service names the installed executable in its ImagePath.
mkdir -p "$drive/ProgramData/brannick/logs"
echo "kept" >"$drive/ProgramData/brannick/logs/probe.log"
service_key='HKLM\SYSTEM\CurrentControlSet\Services\skerrow-probe'
refuses_with_service() {  # refuses_with_service IMAGE_PATH
  wine reg add "$service_key" /v ImagePath /t REG_EXPAND_SZ /d "$1" /f </dev/null >/dev/null 2>&1
  win_run uninstall-refused "\"$dir_win\\Uninstall.exe\" /S _?=$dir_win"
  local rc=$?
  wine reg delete "$service_key" /f </dev/null >/dev/null 2>&1
  echo "  uninstaller exit code $rc" >&2
  [[ $rc = 2 && -f "$dir_unix/bin/skerrow.exe" ]]  # 2: aborted by the script, nothing removed
}
check "the uninstaller refuses while a service runs skerrow.exe (quoted path), removes nothing" \
  refuses_with_service "\"$dir_win\\bin\\skerrow.exe\" --service skerrow-probe --server --key 1"
check "... and with the path unquoted" \
  refuses_with_service "$dir_win\\bin\\skerrow.exe --service skerrow-probe --server --key 1"

win_run uninstall "\"$dir_win\\Uninstall.exe\" /S"
gone=1
for _ in $(seq 1 60); do  # the uninstaller runs from a copy in TEMP and returns at once
  wineserver -w
  if [[ ! -e $dir_unix ]]; then gone=0; break; fi
  sleep 0.5
done
check "the silent uninstall removes the folder" same 0 "$gone"
check "the Apps & Features entry is gone" bash -c '! reg_value "$1" DisplayVersion' _ "$uninstall_key"
check "the folder is off the system PATH" bash -c '! in_path "$1"' _ "$dir_win\\bin"
check "the logs under ProgramData are kept" test -f "$drive/ProgramData/brannick/logs/probe.log"

# Options are checked before anything is created.
win_run bad-option "C:\\skerrow-setup.exe /S /PATH=machine /D=C:\\skerrow bad option"
rc=$?
check "an unknown /PATH= value exits 2" same 2 "$rc"
check "... and leaves no folder and no Apps & Features entry behind" \
  bash -c '[[ ! -e $1 ]] && ! reg_value "$2" DisplayVersion' _ "$drive/skerrow bad option" "$uninstall_key"

# The installing user's PATH, and the scripted uninstall the README shows: with _?= the uninstaller
# runs in place, so the caller waits for it and gets its exit code; it cannot delete itself.
user_env='HKCU\Environment'
user_path_before=$(reg_value "$user_env" PATH)
win_run install-user "C:\\skerrow-setup.exe /S /PATH=user /D=C:\\skerrow user"
rc=$?
check "silent install with /PATH=user exits 0" same 0 "$rc"
check "/PATH=user added C:\\skerrow user\\bin to the user's PATH" \
  bash -c 'reg_value "$1" PATH | tr ";" "\n" | grep -qixF "$2"' _ "$user_env" 'C:\skerrow user\bin'
win_run uninstall-in-place "\"C:\\skerrow user\\Uninstall.exe\" /S _?=C:\\skerrow user"
rc=$?
check "an uninstall with _?= exits 0 when it has removed skerrow" same 0 "$rc"
check "... and leaves only Uninstall.exe, for the script to delete" \
  same "Uninstall.exe" "$(cd "$drive/skerrow user" 2>/dev/null && find . -mindepth 1 -printf '%P\n' | sort | paste -sd' ')"
check "the user's PATH is as before the install (a value the install created is gone)" \
  same "$user_path_before" "$(reg_value "$user_env" PATH)"

finish
