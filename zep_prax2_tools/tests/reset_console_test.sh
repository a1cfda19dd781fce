#!/bin/bash
# The reset tool's keyboard question answered at a terminal: the program runs
# under Wine in a tmux pane and the answer is typed with send-keys.
#   reset_console_test.sh RESET_EXE API_DLL
# Needs the Wine test environment (scripts/test-env) and tmux.
set -u
reset_exe=$1
api_dll=$2
work=$(mktemp -d /tmp/zep-console.XXXXXX)
socket=zep-console-$$
failures=0

winpath() { local p=${1//\//\\}; echo "Z:$p"; }
in_tmux() { tmux -L "$socket" -f /dev/null "$@"; }

cleanup() {
    in_tmux kill-server >/dev/null 2>&1
    wine reg delete 'HKLM\SOFTWARE\Quovex' /f /reg:32 >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

wine reg delete 'HKLM\SOFTWARE\Quovex' /f /reg:32 >/dev/null 2>&1
wine reg add 'HKLM\SOFTWARE\Quovex\LUMO\Delay loading\100' /v qvzep_api_dll.dll /d "$(winpath "$api_dll")" \
    /f /reg:32 >/dev/null || exit 1
wine reg add 'HKLM\SOFTWARE\Quovex\LUMO\Logging' /v RootPath /d "$(winpath "$work")" /f /reg:32 >/dev/null || exit 1
export QV_FAKE_LOG
QV_FAKE_LOG=$(winpath "$work/calls.log")

# run_case LABEL KEY EXPECTED_EXIT EXPECTED_LINE RESETS(yes|no)
run_case() {
    local label=$1 key=$2 expected_exit=$3 expected_line=$4 resets=$5
    rm -f "$work/exit" "$work/calls.log"
    in_tmux new-session -d -s "$label" -x 160 -y 40 "wine '$reset_exe'; echo \$? > '$work/exit'; sleep 600"
    local pane
    for _ in $(seq 1 600); do
        pane=$(in_tmux capture-pane -p -t "$label")
        grep -q 'Are you sure you want to reset Zepmoor? (Y/N)' <<<"$pane" && break
        sleep 0.1
    done
    in_tmux send-keys -t "$label" "$key"
    for _ in $(seq 1 600); do
        [ -s "$work/exit" ] && break
        sleep 0.1
    done
    pane=$(in_tmux capture-pane -p -t "$label")
    in_tmux kill-session -t "$label"
    local code
    code=$(cat "$work/exit" 2>/dev/null)
    local ok=1
    [ "$code" = "$expected_exit" ] || { echo "$label: exit code '$code', expected $expected_exit"; ok=0; }
    grep -qxF "Quovex ZEP/PRAX2 Reset Tool (4.1.73)" <<<"$pane" || { echo "$label: no banner"; ok=0; }
    grep -qxF "$expected_line" <<<"$pane" || { echo "$label: no line '$expected_line'"; ok=0; }
    if [ "$resets" = yes ]; then
        grep -qx 'QVZEP_Reset 4660' "$work/calls.log" 2>/dev/null || { echo "$label: no reset call"; ok=0; }
    else
        [ ! -e "$work/calls.log" ] || { echo "$label: the API was used"; ok=0; }
    fi
    if [ $ok = 1 ]; then
        echo "[       OK ] $label"
    else
        echo "[  FAILED  ] $label; the terminal showed:"
        echo "$pane"
        failures=$((failures + 1))
    fi
}

run_case AnsweredYes y 0 "PRAX2 reset operation was successfully scheduled" yes
run_case AnsweredCapitalYes Y 0 "PRAX2 reset operation was successfully scheduled" yes
run_case AnsweredNo n 6 "ERROR: Interrupted by the user" no
run_case AnsweredEnter Enter 6 "ERROR: Interrupted by the user" no

# The log is written around the reset only.
log="$work/Quovex/Log/ZEP/ZEP.log"
if [ "$(grep -c 'was run' "$log" 2>/dev/null)" != 2 ]; then
    echo "[  FAILED  ] Log: expected two runs logged in $log"
    failures=$((failures + 1))
fi

[ $failures = 0 ] && echo "[  PASSED  ] reset console" || echo "[  FAILED  ] $failures case(s)"
exit $failures
