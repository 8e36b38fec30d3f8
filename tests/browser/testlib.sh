# Shared by the shell tests of the fileshare example (source it): the pass/fail bookkeeping,
# the tools a test needs, and the wait for a server's start line.

failures=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1" >&2; failures=$((failures + 1)); }
check() { # check NAME EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected '${2:0:200}', got '${3:0:300}'"; fi
}
# have TOOL: whether TOOL is there. Under CI its absence fails the run, elsewhere the part that
# needs it is skipped.
have() {
    command -v "$1" >/dev/null && return 0
    if [ "${CI:-}" = true ]; then fail "$1 is not installed"; else echo "skip $1: not installed"; fi
    return 1
}

# served_url OUT LOG: waits up to 5 s for the start line of a fileshare writing to OUT and
# prints the URL it serves at; without one, prints LOG and exits the test.
served_url() {
    local out=$1 log=$2 url
    for _ in $(seq 50); do
        grep -q "^fileshare: serving" "$out" 2>/dev/null && break
        sleep 0.1
    done
    url=$(sed -n 's/^fileshare: serving .* at \(https\{0,1\}:.*\)$/\1/p' "$out")
    [ -n "$url" ] || { echo "server did not start" >&2; cat "$log" >&2; exit 1; }
    printf '%s\n' "$url"
}
