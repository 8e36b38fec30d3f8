#!/usr/bin/env bash
# WebDAV locks of the fileshare example against real clients and hostile input: curl for LOCK,
# UNLOCK, the If header and the 423 of every change without the token (the page's own
# requests included), bad input (an If of 1 MB, tokens of another lock, 100,000 LOCKs, a
# timeout of 2^63 seconds, paths outside the share, malformed XML), then cadaver's lock and
# unlock in a scripted session.
# Usage: tests/browser/locks-test.sh [path/to/fileshare]
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${1:-${BUILD_DIR:-build}/examples/fileshare/fileshare}
[ -x "$bin" ] || { echo "no fileshare binary at $bin" >&2; exit 1; }

work=$(mktemp -d)
server=""
cleanup() {
    if [ -n "$server" ]; then
        kill -KILL "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/browser/testlib.sh
. tests/browser/testlib.sh

share=$work/share
mkdir -p "$share/d/e" "$share/flood" "$work/outside"
echo "TOPSECRET" >"$work/outside/secret.txt"
ln -s "$work/outside" "$share/link-out"
printf 'one\n' >"$share/a.txt"
printf 'two\n' >"$share/b.txt"
printf 'three\n' >"$share/d/e/f.txt"

"$bin" "$share" --webdav --port 0 >"$work/out" 2>"$work/log" &
server=$!
url=$(served_url "$work/out" "$work/log")
port=${url##*:}
port=${port%/}

lockinfo() { # lockinfo exclusive|shared [OWNER]
    printf '<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:%s/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner>%s</D:owner></D:lockinfo>' \
        "$1" "${2:-locks-test}"
}
# status METHOD TARGET [curl options...]: the status code; the answer in $work/body, its head in
# $work/head.
status() {
    local method=$1 target=$2
    shift 2
    curl -sS -o "$work/body" -D "$work/head" -w '%{http_code}' --max-time 10 -X "$method" \
        "$@" "$url$target"
}
# lock TARGET [exclusive|shared] [curl options...]: takes a lock and prints its token.
lock() {
    local target=$1 scope=${2:-exclusive}
    shift 2 || shift $#
    status LOCK "$target" --data "$(lockinfo "$scope")" "$@" >/dev/null
    sed -n 's/^lock-token: <\(.*\)>\r$/\1/Ip' "$work/head"
}
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$server/status"; }

# --- Locks and the changes they hold back ---

token=$(lock files/a.txt exclusive)
check "lock granted, token unguessable" 1 "$(printf '%s' "$token" | grep -cE '^urn:uuid:[0-9a-f-]{8}-[0-9a-f-]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$')"
check "lock answer names its token" 1 "$(grep -c "<D:href>$token</D:href>" "$work/body")"
check "second exclusive lock" 423 "$(status LOCK files/a.txt --data "$(lockinfo exclusive)")"
check "shared lock beside exclusive" 423 "$(status LOCK files/a.txt --data "$(lockinfo shared)")"
check "listing says locked" true "$(curl -sS "${url}api/files" | python3 -c 'import json,sys; print(str([f.get("locked", False) for f in json.load(sys.stdin)["files"] if f["name"] == "a.txt"][0]).lower())')"

printf '<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z"><D:set><D:prop><Z:colour>red</Z:colour></D:prop></D:set></D:propertyupdate>' >"$work/proppatch.xml"
while read -r name method target options; do
    # shellcheck disable=SC2086
    check "$name without the token" 423 "$(status "$method" "$target" $options)"
    check "$name: lock-token-submitted" 1 "$(grep -c '<D:lock-token-submitted><D:href>/files/a.txt</D:href>' "$work/body")"
done <<EOF
put PUT files/a.txt --data-binary x
delete DELETE files/a.txt
move MOVE files/a.txt -HDestination:/files/moved.txt
move-over MOVE files/b.txt -HDestination:/files/a.txt -HOverwrite:T --url-query overwrite=1
copy-over COPY files/b.txt -HDestination:/files/a.txt -HOverwrite:T
proppatch PROPPATCH files/a.txt --data-binary @$work/proppatch.xml
page-upload PUT files/a.txt --data-binary x -HOrigin:${url%/}
page-delete DELETE files/a.txt -HOrigin:${url%/}
page-rename MOVE files/a.txt -HDestination:/files/renamed.txt -HOrigin:${url%/}
page-replace MOVE files/b.txt -HDestination:/files/a.txt --url-query overwrite=1 -HOrigin:${url%/}
form POST files/ -Ffile=@$share/b.txt;filename=a.txt -HOrigin:${url%/}
resumable PUT files/a.txt --data-binary x -HUpload-Complete:?1
EOF
check "tus upload onto it without the token" 423 "$(status POST files/ -H 'Tus-Resumable: 1.0.0' -H 'Upload-Length: 1' -H "Upload-Metadata: filename $(printf a.txt | base64)")"
check "nothing changed under the lock" "one" "$(cat "$share/a.txt")"
check "b.txt stays" "two" "$(cat "$share/b.txt")"

# The If header: a token that applies lets the change through; one of another lock is no
# token for this file.
other=$(lock files/b.txt exclusive)
check "another lock's token" 412 "$(status PUT files/a.txt --data-binary x -H "If: (<$other>)")"
check "another lock's token, tagged" 423 "$(status PUT files/a.txt --data-binary x -H "If: </files/b.txt> (<$other>)")"
check "a corrupt token" 423 "$(status PUT files/a.txt --data-binary x -H "If: (<${token}x>) (Not <DAV:no-lock>)")"
check "no-lock" 412 "$(status PUT files/a.txt --data-binary x -H "If: (<DAV:no-lock>)")"
check "the token" 200 "$(status PUT files/a.txt --data-binary changed -H "If: (<$token>)")"
check "changed with the token" "changed" "$(cat "$share/a.txt")"
etag=$(curl -sS -o /dev/null -D - "${url}files/a.txt" | sed -n 's/^etag: \(.*\)\r$/\1/Ip')
check "token and entity tag" 200 "$(status PUT files/a.txt --data-binary again -H "If: (<$token> [$etag])")"
check "token and an old entity tag" 412 "$(status PUT files/a.txt --data-binary x -H "If: (<$token> [$etag])")"

# A lock at a move's destination stays and takes in what came; the source's lock goes.
printf 'held\n' >"$share/m1.txt"
printf 'moving\n' >"$share/m2.txt"
held=$(lock files/m1.txt exclusive)
moving=$(lock files/m2.txt exclusive)
check "move onto a lock without its token" 423 "$(status MOVE files/m2.txt -H 'Destination: /files/m1.txt' -H "If: (<$moving>)")"
check "move onto a lock with both tokens" 204 "$(status MOVE files/m2.txt -H 'Destination: /files/m1.txt' -H "If: </files/m1.txt> (<$held>) </files/m2.txt> (<$moving>)")"
check "moved" "moving" "$(cat "$share/m1.txt")"
check "the destination's lock covers what came" 423 "$(status PUT files/m1.txt --data-binary x)"
check "the source's lock is gone" 409 "$(status UNLOCK files/m2.txt -H "Lock-Token: <$moving>")"
check "the destination's lock unlocks" 204 "$(status UNLOCK files/m1.txt -H "Lock-Token: <$held>")"

# Refresh and unlock.
check "refresh" 200 "$(status LOCK files/a.txt -H "If: (<$token>)" -H 'Timeout: Second-100')"
check "refresh grants what it asked" 1 "$(grep -c '<D:timeout>Second-100</D:timeout>' "$work/body")"
check "refresh without If" 400 "$(status LOCK files/a.txt)"
check "unlock with another lock's token" 409 "$(status UNLOCK files/a.txt -H "Lock-Token: <$other>")"
check "unlock without Lock-Token" 400 "$(status UNLOCK files/a.txt)"
check "unlock" 204 "$(status UNLOCK files/a.txt -H "Lock-Token: <$token>")"
check "unlock twice" 409 "$(status UNLOCK files/a.txt -H "Lock-Token: <$token>")"
check "delete once unlocked" 200 "$(status DELETE files/a.txt)"

# A deep lock on a folder covers what is in it, and what is created there.
deep=$(lock files/d/ exclusive -H 'Depth: infinity')
check "deep lock" 1 "$(printf '%s' "$deep" | grep -c '^urn:uuid:')"
check "lockdiscovery of a member" 207 "$(status PROPFIND files/d/e/ -H 'Depth: 1' --data '<D:propfind xmlns:D="DAV:"><D:prop><D:lockdiscovery/><D:supportedlock/></D:prop></D:propfind>')"
check "every member shows the folder's lock" 2 "$(grep -o "<D:locktoken><D:href>$deep</D:href></D:locktoken><D:lockroot><D:href>/files/d/</D:href>" "$work/body" | wc -l)"
check "supportedlock: exclusive and shared" 2 "$(grep -o '<D:supportedlock><D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry><D:lockentry><D:lockscope><D:shared/>' "$work/body" | wc -l)"
check "member of a deep lock" 423 "$(status PUT files/d/e/f.txt --data-binary x)"
check "new member of a deep lock" 423 "$(status PUT files/d/new.txt --data-binary x)"
check "new folder in a deep lock" 423 "$(status MKCOL files/d/g/)"
check "member lock inside a deep lock" 423 "$(status LOCK files/d/e/f.txt --data "$(lockinfo exclusive)")"
check "member with the folder's token" 200 "$(status PUT files/d/e/f.txt --data-binary x -H "If: (<$deep>)")"
check "unlock through a member" 204 "$(status UNLOCK files/d/e/f.txt -H "Lock-Token: <$deep>")"
# A lock below a folder holds back a deep lock on it: 207 names where.
inner=$(lock files/d/e/f.txt exclusive)
check "deep lock over a locked member" 207 "$(status LOCK files/d/ --data "$(lockinfo exclusive)")"
check "207 names the member" 1 "$(grep -c '<D:href>/files/d/e/f.txt</D:href><D:status>HTTP/1.1 423 Locked</D:status>' "$work/body")"
check "folder with a locked member" 423 "$(status DELETE files/d/ --url-query recursive=1)"
check "member still there" x "$(cat "$share/d/e/f.txt")"
check "folder with the member's token for the folder" 412 "$(status DELETE files/d/ --url-query recursive=1 -H "If: (<$inner>)")"
check "folder deleted with the member's token" 204 "$(status DELETE files/d/ --url-query recursive=1 -H "If: </files/d/e/f.txt> (<$inner>)")"
check "the lock went with its file" 409 "$(status UNLOCK files/d/e/f.txt -H "Lock-Token: <$inner>")"

# A lock on an unmapped URL makes an empty file; one in a missing folder is refused.
check "lock on an unmapped URL" 201 "$(status LOCK files/new.txt --data "$(lockinfo exclusive)")"
check "an empty file came" 0 "$(stat -c %s "$share/new.txt")"
check "lock on the share itself" 403 "$(status LOCK files/ --data "$(lockinfo exclusive)")"
check "lock in a missing folder" 409 "$(status LOCK files/nowhere/new.txt --data "$(lockinfo exclusive)")"

# --- Bad input ---

big=$(head -c 1048576 /dev/zero | tr '\0' 'x')
# The library's bound on a head (80 KiB) comes first.
check "If of 1 MB" "HTTP/1.1 431 Request Header Fields Too Large" "$(python3 - "$port" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
try:
    s.sendall(b"PUT /files/b.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nIf: (<urn:"
              + b"x" * (1 << 20) + b">)\r\n\r\nx")
except OSError:
    pass
print(s.recv(4096).split(b"\r\n")[0].decode())
PY
)"
check "If of 20 KB" 400 "$(status PUT files/b.txt --data-binary x -H "If: (<urn:${big:0:20000}>)")"
check "malformed If" 400 "$(status PUT files/b.txt --data-binary x -H 'If: (<urn:x>')"
check "b.txt untouched" "two" "$(cat "$share/b.txt")"
check "timeout 2^63" 201 "$(status LOCK files/c.txt --data "$(lockinfo shared)" -H 'Timeout: Second-9223372036854775808')"
check "timeout bounded" 1 "$(grep -c '<D:timeout>Second-3600</D:timeout>' "$work/body")"
check "infinite timeout bounded" 200 "$(status LOCK files/c.txt --data "$(lockinfo shared)" -H 'Timeout: Infinite')"
check "infinite timeout: the bound" 1 "$(grep -c '<D:timeout>Second-3600</D:timeout>' "$work/body")"
check "lock through ..: refused" 400 "$(status LOCK files/../secret.txt --path-as-is --data "$(lockinfo exclusive)")"
check "lock through %2e%2e: refused" 400 "$(status LOCK files/%2e%2e/outside/x.txt --data "$(lockinfo exclusive)")"
check "lock through a link: refused" 403 "$(status LOCK files/link-out/new.txt --data "$(lockinfo exclusive)")"
check "lock on the link: refused" 403 "$(status LOCK files/link-out --data "$(lockinfo exclusive)")"
check "lock outside /files/" 404 "$(status LOCK secret.txt --data "$(lockinfo exclusive)")"
check "nothing created outside" "secret.txt" "$(ls "$work/outside")"
check "malformed XML" 400 "$(status LOCK files/b.txt --data '<D:lockinfo xmlns:D="DAV:"><D:lockscope>')"
check "not a lockinfo" 400 "$(status LOCK files/b.txt --data '<D:propfind xmlns:D="DAV:"/>')"
check "XML bomb" 400 "$(status LOCK files/b.txt --data '<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner>&c;</D:owner></D:lockinfo>')"
check "owner over 2 KiB" 400 "$(status LOCK files/b.txt --data "$(lockinfo exclusive "${big:0:3000}")")"
check "body over 64 KiB" 413 "$(status LOCK files/b.txt --data "$(lockinfo exclusive "${big:0:70000}")")"
check "depth 1" 400 "$(status LOCK files/b.txt --data "$(lockinfo shared)" -H 'Depth: 1')"
check "b.txt not locked by any of them" 200 "$(status PUT files/b.txt --data-binary two -H "If: (<$other>)")"

# --- cadaver: lock and unlock in a scripted session ---

if have cadaver; then
    printf 'again\n' >"$share/cad.txt"
    printf 'lock cad.txt\ndiscover cad.txt\nunlock cad.txt\nquit\n' |
        timeout 30 cadaver "${url}files/" >"$work/cadaver" 2>&1 || true
    check "cadaver: locked" 1 "$(grep -c 'Locking .cad.txt.: *succeeded' "$work/cadaver")"
    check "cadaver: discovered" 1 "$(grep -c "Depth 0 on .${url}files/cad.txt'" "$work/cadaver")"
    check "cadaver: its scope and the bound timeout" 1 "$(grep -c 'Scope: exclusive  Type: write  Timeout: 3600 seconds' "$work/cadaver")"
    check "cadaver: unlocked" 1 "$(grep -c 'Unlocking .cad.txt.: *succeeded' "$work/cadaver")"
    check "cadaver: nothing left locked" 200 "$(status DELETE files/cad.txt)"
fi

# 100,000 LOCKs, pipelined from ten loopback addresses: the store stops at 10,000 (each
# address gets its 1,000), the rest get 503, and the server's memory stays bounded. Each lock
# is on a URL of its own, unmapped (an empty file comes with each granted one), with an owner
# of 2 KiB less a little, so that every granted lock costs what it may.
before=$(rss)
python3 - "$port" "${big:0:2000}" >"$work/flood" <<'PY'
import collections, socket, sys, threading, time
port, owner = int(sys.argv[1]), sys.argv[2]
body = ('<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:shared/></D:lockscope>'
        '<D:locktype><D:write/></D:locktype><D:owner>' + owner + '</D:owner></D:lockinfo>').encode()
def request(address, i):
    return (b"LOCK /files/flood/%d-%d HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/xml\r\n"
            b"Content-Length: %d\r\n\r\n" % (address, i, len(body)) + body)
counts = []
deadline = time.monotonic() + 100
def flood(address):
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.bind((f"127.0.0.{address + 2}", 0))
    s.connect(("127.0.0.1", port))
    s.settimeout(10)
    statuses = collections.Counter()
    counts.append(statuses)
    sent = answered = at = 0
    buffered = b""
    # In batches of 100, so that neither side's buffers fill up while the other waits.
    while answered < 10000 and time.monotonic() < deadline:
        s.sendall(b"".join(request(address, sent + i) for i in range(100)))
        sent += 100
        buffered, at = buffered[at:], 0
        while answered < sent:
            got = s.recv(1 << 20)
            if not got:
                raise SystemExit("connection closed after %d answers" % answered)
            buffered = buffered[at:] + got
            at = 0
            while True:
                head_end = buffered.find(b"\r\n\r\n", at)
                if head_end < 0:
                    break
                head = buffered[at:head_end].decode("latin-1")
                length = next(int(l.split(":")[1]) for l in head.split("\r\n") if l.lower().startswith("content-length:"))
                if len(buffered) < head_end + 4 + length:
                    break
                statuses[int(head.split()[1])] += 1
                answered += 1
                at = head_end + 4 + length
    s.close()
# One connection for each address at once: the server answers each in turn.
threads = [threading.Thread(target=flood, args=(address,)) for address in range(10)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
total = sum(counts, collections.Counter())
print(total[201], total[503], sum(total.values()))
PY
# The locks of the tests above count too.
read -r granted refused answered <"$work/flood"
check "100,000 LOCKs: all answered, 201 or 503" "100000 100000" "$answered $((granted + refused))"
check "100,000 LOCKs: 10,000 held at most ($granted granted)" 1 "$((granted > 9980 && granted <= 10000 ? 1 : 0))"
after=$(rss)
# AddressSanitizer keeps freed memory aside: a sanitized server's growth says nothing here.
if ldd "$bin" 2>/dev/null | grep -q libasan; then
    echo "note: a sanitized server: its memory is not measured"
else
    check "100,000 LOCKs: memory bounded ($before -> $after KiB)" 1 "$((after - before < 150000 ? 1 : 0))"
fi
check "served meanwhile" 200 "$(status GET files/b.txt)"
check "the flood is logged, not each refusal" 1 "$(grep -c 'LOCK /files/flood/.* refused: too many locks' "$work/log" | awk '{ print ($1 >= 1 && $1 <= 12) }')"
check "the flood made a file for each lock" "$granted" "$(ls "$share/flood" | wc -l)"

# Without --webdav nothing of this is there: LOCK is unknown, and If is not read.
kill -TERM "$server"
wait "$server" 2>/dev/null || true
"$bin" "$share" --port 0 >"$work/out" 2>"$work/log" &
server=$!
for _ in $(seq 50); do
    grep -q "^fileshare: serving" "$work/out" 2>/dev/null && break
    sleep 0.1
done
url=$(sed -n 's/^fileshare: serving .* at \(http:.*\)$/\1/p' "$work/out")
check "without --webdav: LOCK" 405 "$(status LOCK files/b.txt --data "$(lockinfo exclusive)")"
check "without --webdav: If is not read" 200 "$(status GET files/b.txt -H 'If: (<DAV:no-lock>)')"

if [ "$failures" -ne 0 ]; then
    echo "locks test: $failures failure(s); server log:" >&2
    tail -n 50 "$work/log" >&2
    [ -f "$work/cadaver" ] && cat "$work/cadaver" >&2
    exit 1
fi
echo "locks test: all passed"
