#!/usr/bin/env bash
# The Windows service under Wine: the console refusal of --service, installs refused by the run's
# own start-up checks before anything is created, an install that Wine's service manager stops at
# an unsupported setting (and the rollback), the uninstall of a missing service,
# and a server service registered with sc.exe that starts, writes its log file, echoes, stops, and
# is then removed by --uninstall-service while it runs.
# Usage: tests/wine/service_smoke.sh path/to/skerrow.exe
set -u

source "$(dirname "$0")/wine_env.sh" service "$@"

# run NAME PROGRAM ARGS...: output through pipes, bounded in time; leaves $work/NAME.{out,err,rc}.
run() {
  local name=$1
  shift
  timeout -k 5 90 wine "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.rc"
}
rc() { cat "$work/$1.rc"; }

# Creates the prefix; a running wineserver keeps the service manager alive between the commands.
wine "$exe" --version </dev/null >/dev/null 2>&1
wineserver -p60

run console "$exe" --service wsvc --server --key 1
check "--service from a console exits 1" test "$(rc console)" = 1
check "--service from a console names the service and the dispatcher's refusal" \
  has console.err "Error: --service only works when started by the Windows Service Control Manager (use --install-service, then \`sc.exe start wsvc\`): "
check "--service from a console reports the dispatcher's error 1063" has console.err "(os error 1063)"

run install "$exe" --install-service wsvc --server --key 1 --base-port 39400 -n 1
check "an install under Wine exits 1" test "$(rc install)" = 1
check "Wine refuses the service SID type (error 124)" \
  has install.err "Error: cannot set the service SID type: "
check "the install rolls back" has install.err "(os error 124); the service was removed again"
run install_query sc.exe query wsvc
check "the rolled-back service is gone" test "$(rc install_query)" != 0

# What the run itself would refuse is refused before anything is installed: the check's message,
# exit code 1, and no service. A configuration in UTF-16 with its mark (Windows PowerShell's `>`),
# in a folder with a space and a non-ASCII name, passes its check; Wine then stops the install.
cfgdir="$WINEPREFIX/drive_c/skerrow cfg é"
mkdir -p "$cfgdir"
printf '\xff\xfe' >"$cfgdir/post.json"
printf '{\r\n  "url": "http://127.0.0.1:3000/api/v1/collect"\r\n}\r\n' | iconv -f UTF-8 -t UTF-16LE >>"$cfgdir/post.json"
cfg='C:\skerrow cfg é\post.json'
refused_install() {  # refused_install NAME EXPECTED_STDERR ARGS...
  local name=$1 expected=$2
  shift 2
  run "$name" "$exe" --install-service wrefused "$@"
  run "$name-query" sc.exe query wrefused
  check "install $*: refused with \"$expected\"" has "$name.err" "$expected"
  check "install $*: exit code 1, no service" test "$(rc "$name")" = 1 -a "$(rc "$name-query")" != 0
}
refused_install no_key "Error: --key is required" --server
refused_install no_target "Error: target address is required in client mode" --key 42
refused_install no_tag "Error: --tag is required when --config is set" --key 42 --config "$cfg" 10.0.0.5
refused_install no_file "Error: failed to read config 'C:\nosuch\post.json': " \
  --key 42 --tag t --config 'C:\nosuch\post.json' 10.0.0.5
refused_install bad_rate "Error: --rate must be greater than zero" --key 42 --rate 0 10.0.0.5
run utf16_config "$exe" --install-service wcfg --key 42 --tag t --config "$cfg" 10.0.0.5
check "a UTF-16 configuration in a folder named with a space and é passes the install's checks" \
  has utf16_config.err "Error: cannot set the service SID type: "

run empty_name "$exe" --install-service "" --server --key 1
check "an empty service name gives the manager's error" has empty_name.err "Error: cannot create service '': "
check "an empty service name exits 1" test "$(rc empty_name)" = 1

run missing "$exe" --uninstall-service nosuch
check "uninstalling a missing service exits 1" test "$(rc missing)" = 1
check "uninstalling a missing service cannot open it" has missing.err "Error: cannot open service 'nosuch': "
check "the missing service's error is 1060" has missing.err "(os error 1060)"

# A server service registered the way the install registers it, started by Wine's service manager.
port=39410
winexe=$(winepath -w "$exe" 2>/dev/null)
logdir="$WINEPREFIX/drive_c/skerrow-svc"
mkdir -p "$logdir"
binpath="\"$winexe\" --server --key 42 --base-port $port -n 1 --log-file C:\\skerrow-svc\\wsvc2.log --service wsvc2"
run create sc.exe create wsvc2 binPath= "$binpath" obj= "NT SERVICE\\wsvc2" depend= Tcpip
check "sc.exe creates the service" test "$(rc create)" = 0

# wait_for STATE: polls sc.exe query until the service reports STATE (at most 30 s).
wait_for() {
  local state=$1
  for _ in $(seq 1 60); do
    wine sc.exe query wsvc2 </dev/null 2>/dev/null | grep -q "$state" && return 0
    sleep 0.5
  done
  return 1
}
# echo_reply PORT: sends a Glimmet with key 42 and prints the echo, within 15 s.
echo_reply() {
  python3 - "$1" <<'PY'
import socket, struct, sys, time
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.3)
deadline = time.time() + 15
while time.time() < deadline:
    s.sendto(struct.pack(">QQQHHI", 5, 42, 9, 0, 0, 0), ("127.0.0.1", port))
    try:
        data, _ = s.recvfrom(64)
    except OSError:
        continue
    seq, key, payload, first, last, _ = struct.unpack(">QQQHHI", data)
    print(f"echo seq={seq} key={key} payload={payload} first={first} last={last}")
    break
PY
}

# Wine ends the processes of services once no ordinary Wine process is left, as between two sc.exe
# commands: a console run keeps one alive while the service runs.
timeout -k 5 120 wine "$exe" --server --key 7 --base-port 39490 -n 1 --duration 100 </dev/null >/dev/null 2>&1 &
keeper=$!

run start sc.exe start wsvc2
check "sc.exe starts the service" test "$(rc start)" = 0
check "the service reports RUNNING once its ports are bound" wait_for RUNNING
echo_reply $port >"$work/echo1.out" 2>&1
check "the service echoes with its port range" has echo1.out "echo seq=5 key=42 payload=9 first=$port last=$port"
run stop sc.exe stop wsvc2
check "the stop request is accepted" test "$(rc stop)" = 0
check "the service reaches STOPPED after its drain" wait_for STOPPED
log="$logdir/wsvc2.log"
check "the log file holds the start-up event" grep -qF "skerrow starting" "$log"
check "the log file holds the final report" grep -qF "final: packets_received=" "$log"

# Started again, then removed while it runs: the uninstall stops it first.
run start2 sc.exe start wsvc2
check "the service starts again" wait_for RUNNING
run uninstall "$exe" --uninstall-service wsvc2
check "uninstalling the running service exits 0" test "$(rc uninstall)" = 0
check "the uninstall names the log directory from the stored command line" \
  has uninstall.out "Removed service 'wsvc2' and its access to C:\\skerrow-svc. Log files are kept. TLS files are kept."
run gone sc.exe query wsvc2
check "the service is gone" test "$(rc gone)" != 0
check "the log file is kept" test -s "$log"
check "the stopped run wrote a second final report" test "$(grep -c 'final: packets_received=' "$log")" -ge 2
check "a stop is not counted as a receive error" test "$(grep -c 'recv_error=0' "$log")" -ge 2

kill -INT $keeper 2>/dev/null || true
wait $keeper 2>/dev/null || true

echo "service smoke: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
