#!/usr/bin/env bash
# Drives the fileshare example with curl, Python and raw sockets: uploads with a length and
# chunked ones, downloads (which types open in a browser and which are saved), HEAD, DELETE,
# error statuses and their reason phrases, path traversal, folders (listing, creation, nested
# uploads, deletion, moves, links on the way), broken uploads, the access log, kept and
# pipelined connections, that the server closes a connection when the client asks, its limits,
# WebSocket refusals, a graceful stop on SIGTERM, the same share over HTTPS, logins and
# read-only shares, names as curl -OJ, wget --content-disposition, curl -F and w3m meet them,
# and options from a configuration file.
# Usage: tests/browser/curl-test.sh [path/to/fileshare]
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${1:-${BUILD_DIR:-build}/examples/fileshare/fileshare}
[ -x "$bin" ] || { echo "no fileshare binary at $bin" >&2; exit 1; }

work=$(mktemp -d)
server=""
small=""
pids=""
cleanup() {
    for pid in $server $small $pids; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/browser/testlib.sh
. tests/browser/testlib.sh

share=$work/share
mkdir -p "$share"
echo "TOPSECRET outside the share" >"$work/secret.txt"
ln -s "$work/secret.txt" "$share/link-out"
ln -s /etc "$share/link-dir"

"$bin" "$share" --port 0 --max-upload 1M >"$work/out" 2>"$work/log" &
server=$!
url=$(served_url "$work/out" "$work/log")
check "one start line" 1 "$(wc -l <"$work/out")"
port=${url##*:}
port=${port%/}

# launch NAME ARGS...: starts another fileshare with ARGS, its output in $work/NAME.out and
# $work/NAME.log; sets launched to its pid and launchedurl to the URL of its start line.
launch() {
    local name=$1
    shift
    "$bin" "$@" >"$work/$name.out" 2>"$work/$name.log" &
    launched=$!
    pids="$pids $launched"
    launchedurl=$(served_url "$work/$name.out" "$work/$name.log")
}

# upgrade PORT TARGET [HEADER...]: asks for a WebSocket on TARGET and prints the status line of
# the answer (python's ssl with the test's CA when PORT is "tls:PORT"); a HEADER "Host: ..."
# replaces the usual one.
upgrade() {
    python3 - "$@" <<'PY'
import base64, os, socket, ssl, sys
port, target, headers = sys.argv[1], sys.argv[2], sys.argv[3:]
tls = port.startswith("tls:")
s = socket.create_connection(("127.0.0.1", int(port.removeprefix("tls:"))), timeout=5)
if tls:
    s = ssl.create_default_context(cafile=os.environ["CA"]).wrap_socket(s, server_hostname="127.0.0.1")
key = base64.b64encode(os.urandom(16)).decode()
host = "" if any(h.lower().startswith("host:") for h in headers) else \
    f"Host: 127.0.0.1:{port.removeprefix('tls:')}\r\n"
head = (f"GET {target} HTTP/1.1\r\n{host}"
        f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
        "Sec-WebSocket-Version: 13\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n")
s.sendall(head.encode())
reply = b""
while b"\r\n" not in reply:
    got = s.recv(4096)
    if not got:
        break
    reply += got
print(reply.split(b"\r\n")[0].decode() or "closed")
PY
}

# status URL [curl options...]: prints the status code only.
status() {
    local target=$1
    shift
    curl -sS -o "$work/body" -w '%{http_code}' --max-time 10 "$@" "$url$target"
}

# raw REQUEST: sends the bytes of REQUEST with "Connection: close" after its request line on a
# plain connection and prints what comes back; the read ends only when the server closes the
# connection (timeout gives up after 5 s with code 124).
raw() {
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf '%b' "${1/\\r\\n/\\r\\nConnection: close\\r\\n}" >&3
    timeout 5 cat <&3
    local rc=$?
    exec 3<&-
    return $rc
}

# logged PATTERN: whether a line matching PATTERN reaches the log within 2 s; the server writes
# a request's line just after its answer.
logged() {
    for _ in $(seq 20); do
        grep -q -- "$1" "$work/log" && return 0
        sleep 0.1
    done
    return 1
}

# listing: the names in the share; settled EXPECTED COMMAND...: the command's output once it
# equals EXPECTED (the server removes a temporary file just after it logs), or after 2 s.
listing() { ls -A "$share" | sort; }
settled() {
    local want=$1 got
    shift
    for _ in $(seq 20); do
        got=$("$@")
        [ "$got" = "$want" ] && break
        sleep 0.1
    done
    printf '%s' "$got"
}

# headanswer PORT HEAD: sends HEAD (with \r\n escapes) and no body after it and prints the first
# line of the answer, or "no answer" after 5 s.
headanswer() {
    python3 - "$1" "$2" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(sys.argv[2].encode().decode("unicode_escape").encode("latin-1"))
try:
    print(s.recv(65536).split(b"\r\n")[0].decode())
except socket.timeout:
    print("no answer")
PY
}

# bodyof FILE: what follows the head in a raw reply.
bodyof() { python3 -c 'import sys; sys.stdout.buffer.write(open(sys.argv[1], "rb").read().partition(b"\r\n\r\n")[2])' "$1"; }

# statusline METHOD TARGET: the first line of the answer, without its CR.
statusline() { raw "$1 /$2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" | head -n1 | tr -d '\r'; }

# checkhead NAME TARGET: HEAD answers with the head of GET, Content-Length included, and no body.
checkhead() {
    raw "GET /$2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" >"$work/raw-get"
    raw "HEAD /$2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" >"$work/raw-head"
    check "$1: head status as get" "$(head -n1 "$work/raw-get")" "$(head -n1 "$work/raw-head")"
    check "$1: head length is the body's" "Content-Length: $(bodyof "$work/raw-get" | wc -c)" \
        "$(grep -i '^content-length' "$work/raw-head" | tr -d '\r')"
    check "$1: head has no body" 0 "$(bodyof "$work/raw-head" | wc -c)"
}

head -c 300000 /dev/urandom >"$work/random.bin"
printf 'hello, file share\n' >"$work/hello.txt"

check "upload new" 201 "$(status files/random.bin -T "$work/random.bin")"
check "upload text" 201 "$(status files/hello%20world.txt -T "$work/hello.txt")"
check "upload replaces" 200 "$(status files/hello%20world.txt -T "$work/hello.txt")"
check "download equal" "$(sha256sum <"$work/random.bin")" \
    "$(curl -sS --max-time 10 "${url}files/random.bin" | sha256sum)"
check "download decoded name" "$(cat "$work/hello.txt")" \
    "$(curl -sS --max-time 10 "${url}files/hello%20world.txt")"
check "content type" "text/plain; charset=utf-8" \
    "$(curl -sS -o /dev/null -w '%{content_type}' "${url}files/hello%20world.txt")"

# A file changed while it is sent (by sendfile()): one that shrinks cuts the connection before
# the announced length and the log says why; one replaced under its name is sent whole, as it
# was. midway NAME COMMAND: downloads NAME on a small receive buffer, runs COMMAND once 1 MiB is
# in, reads the rest; prints "whole SHA256" or "short".
midway() {
    python3 - "$port" "$@" <<'PY'
import hashlib, socket, subprocess, sys
port, name, command = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.settimeout(10)
s.connect(("127.0.0.1", port))
s.sendall(b"GET /files/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % name.encode())
data = b""
while b"\r\n\r\n" not in data:
    data += s.recv(65536)
head, _, body = data.partition(b"\r\n\r\n")
length = int(next(l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")).split(b":")[1])
while len(body) < 1 << 20:
    body += s.recv(65536)
subprocess.run(["bash", "-c", command], check=True)
while len(body) < length:
    got = s.recv(1 << 20)
    if not got:
        break
    body += got
print("whole " + hashlib.sha256(body).hexdigest() if len(body) == length else "short")
PY
}
head -c 16777216 /dev/urandom >"$work/mid.bin"
head -c 500000 /dev/urandom >"$work/mid-new.bin"
midwhole="whole $(sha256sum <"$work/mid.bin" | cut -d' ' -f1)"
while IFS='|' read -r what command want; do
    cp "$work/mid.bin" "$share/mid.bin"
    check "download while the file $what" "$want" "$(midway mid.bin "$command")"
done <<EOF
shrinks|truncate -s 1000 '$share/mid.bin'|short
is rewritten shorter in place|cp '$work/mid-new.bin' '$share/mid.bin'|short
is renamed over|cp '$work/mid-new.bin' '$share/.mid' && mv '$share/.mid' '$share/mid.bin'|$midwhole
is replaced by an upload|curl -sS -o /dev/null -T '$work/mid-new.bin' '${url}files/mid.bin'|$midwhole
EOF
logged "failed: source ended after" && pass "shrunk download logged" \
    || fail "no log line for the shrunk download"
rm -f "$share/mid.bin"

# Passive types open in the browser under a policy without script; anything else is a download,
# sandboxed should a browser show it anyway. The type comes from the name alone.
passive="default-src 'none'; media-src 'self'; style-src 'unsafe-inline'"
# headof FILE [curl options...]: the Content-Disposition, Content-Security-Policy and
# X-Content-Type-Options of the answer for FILE, one per line, and its status.
headof() {
    local name=$1
    shift
    curl -sS -o /dev/null -D "$work/dispo" -w '%{http_code}\n' --max-time 10 "$@" \
        "${url}files/$name" >"$work/dispo-status"
    for header in content-disposition content-security-policy x-content-type-options; do
        sed -n "s/^$header: \(.*\)\r\$/\1/Ip" "$work/dispo"
    done
    cat "$work/dispo-status"
}
while read -r name type kind; do
    printf 'x' >"$share/$name"
    if [ "$kind" = inline ]; then
        want=$(printf "inline; filename=\"%s\"; filename*=UTF-8''%s\n%s\nnosniff\n200" \
            "$name" "$name" "$passive")
    else
        want=$(printf "attachment; filename=\"%s\"; filename*=UTF-8''%s\nsandbox\nnosniff\n200" \
            "$name" "$name")
    fi
    check "open $name: $kind" "$want" "$(headof "$name")"
    check "open $name: type" "${type//_/ }" \
        "$(curl -sS -o /dev/null -w '%{content_type}' "${url}files/$name")"
    rm "$share/$name"
done <<'TABLE'
clip.mp4 video/mp4 inline
clip.webm video/webm inline
song.mp3 audio/mpeg inline
photo.png image/png inline
photo.jpg image/jpeg inline
paper.pdf application/pdf inline
notes.txt text/plain;_charset=utf-8 inline
data.csv text/plain;_charset=utf-8 inline
page.html text/html attachment
page.htm text/html attachment
drawing.svg image/svg+xml attachment
feed.xml application/xml attachment
page.xhtml application/xhtml+xml attachment
script.js application/javascript attachment
unknown.bin application/octet-stream attachment
TABLE

# Both kinds keep their headers in a range, a 304 and a HEAD; a download keeps its UTF-8 name.
printf 'a clip of sorts' >"$share/clip.webm"
cafe=$'caf\xc3\xa9 page.html'
printf '<p>%s</p>' "$cafe" >"$share/$cafe"
for name in clip.webm caf%C3%A9%20page.html; do
    full=$(headof "$name")
    etag=$(sed -n 's/^etag: \(.*\)\r$/\1/Ip' "$work/dispo")
    check "open $name: range" "${full%200}206" "$(headof "$name" -r 2-5)"
    check "open $name: not modified" "${full%200}304" "$(headof "$name" -H "If-None-Match: $etag")"
    check "open $name: head" "$full" "$(headof "$name" -I)"
done
check "open a UTF-8 name" "attachment; filename=\"$cafe\"; filename*=UTF-8''caf%C3%A9%20page.html" \
    "$(headof caf%C3%A9%20page.html | head -n1)"
rm "$share/clip.webm" "$share/$cafe"

# HEAD: the GET head, Content-Length included, and no body.
raw "HEAD /files/random.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" >"$work/raw"
check "head status" "HTTP/1.1 200 OK" "$(head -n1 "$work/raw" | tr -d '\r')"
check "head length is the file size" "Content-Length: $(stat -c %s "$work/random.bin")" \
    "$(grep -i '^content-length' "$work/raw" | tr -d '\r')"
check "head of a file has no body" 0 "$(bodyof "$work/raw" | wc -c)"
curl -sS -I --max-time 10 "${url}files/random.bin" >"$work/head"
check "curl head length" "Content-Length: 300000" \
    "$(grep -i '^content-length' "$work/head" | tr -d '\r')"
: >"$work/empty.txt"
check "upload empty" 201 "$(status files/empty.txt -T "$work/empty.txt")"
checkhead "empty file" files/empty.txt
checkhead "text file" files/hello%20world.txt
checkhead "listing" api/files
checkhead "page" ""
checkhead "missing file" files/nothing-here
check "delete empty" 200 "$(status files/empty.txt -X DELETE)"

listing=$(curl -sS --max-time 10 "${url}api/files")
check "listing names" "hello world.txt random.bin" \
    "$(python3 -c 'import json,sys; print(" ".join(f["name"] for f in json.load(sys.stdin)["files"]))' <<<"$listing")"
check "missing file" 404 "$(status files/nothing-here)"
check "unknown path" 404 "$(status nowhere)"
check "unknown method" 405 "$(status files/random.bin -X PATCH -d x)"
check "allow header" "Allow: GET, HEAD, PUT, DELETE, MKCOL, MOVE, POST" \
    "$(curl -sS -o /dev/null -D - -X PATCH "${url}files/random.bin" | grep -i '^allow' | tr -d '\r')"
check "page method" 405 "$(status '' -X PUT -d x)"

# Every status goes out with its reason phrase.
check "phrase 200" "HTTP/1.1 200 OK" "$(statusline GET api/files)"
check "phrase 404" "HTTP/1.1 404 Not Found" "$(statusline GET files/nothing-here)"
check "phrase 400" "HTTP/1.1 400 Bad Request" "$(statusline GET files/.hidden)"
check "phrase 405" "HTTP/1.1 405 Method Not Allowed" "$(statusline PATCH files/random.bin)"
check "phrase 201" "HTTP/1.1 201 Created" \
    "$(raw "PUT /files/phrase.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nok\n" | head -n1 | tr -d '\r')"
check "raw chunked upload" "HTTP/1.1 200 OK" \
    "$(raw "PUT /files/phrase.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n1\r\n!\r\n0\r\n\r\n" | head -n1 | tr -d '\r')"
check "raw chunked upload stored" "ok!" "$(cat "$share/phrase.txt")"
check "delete phrase file" 200 "$(status files/phrase.txt -X DELETE)"

# Traversal and bad names: 400 or 404, never a byte of the secret.
for target in "files/..%2Fsecret.txt" "files/%2e%2e%2fsecret.txt" "files/%2E%2E/secret.txt" \
    "files/../secret.txt" "files/..%5Csecret.txt" "files/%2Ftmp%2Fsecret.txt" \
    "files/..%252Fsecret.txt" "files/a%00b" "files/%0a" "files/.hidden" \
    "files/link-out" "files/link-dir" "files/link-dir%2Fpasswd" "files/%2e%2e%2f%2e%2e%2fetc%2fpasswd" \
    "files/link-dir/" "files/..%2F/" "files/%2e%2e/" "files/%2F%2E%2E%2F/" "files/link-out/"; do
    code=$(status "$target" --path-as-is)
    if { [ "$code" = 400 ] || [ "$code" = 404 ]; } && ! grep -q -e TOPSECRET -e 'root:' "$work/body"; then
        pass "refused $target ($code)"
    else
        fail "traversal $target answered $code"
    fi
done
check "put through link" 409 "$(status files/link-out -T "$work/hello.txt")"
check "secret untouched" "TOPSECRET outside the share" "$(cat "$work/secret.txt")"
check "put bad name" 400 "$(status files/..%2Fescape.txt -T "$work/hello.txt")"
[ ! -e "$work/escape.txt" ] && pass "no file outside" || fail "a file appeared outside"
check "links not listed" "hello world.txt random.bin" \
    "$(curl -sS "${url}api/files" | python3 -c 'import json,sys; print(" ".join(f["name"] for f in json.load(sys.stdin)["files"]))')"

# Folders: MKCOL makes one, a PUT makes the folders on its way, /api/files?path= lists one
# (folders first, each entry with its type), and DELETE removes a folder only when it is empty,
# unless the request says ?recursive=1.
# folderlist PATH: "type:name" of each entry of the folder PATH (percent-encoded).
folderlist() {
    curl -sS --max-time 10 "${url}api/files?path=$1" | python3 -c \
        'import json,sys; print(" ".join(f["type"] + ":" + f["name"] for f in json.load(sys.stdin)["files"]))'
}
check "mkcol" 201 "$(status files/docs/ -X MKCOL)"
check "mkcol existing" 409 "$(status files/docs -X MKCOL)"
check "mkcol over a file" 409 "$(status files/hello%20world.txt/ -X MKCOL)"
check "mkcol with missing parents" 201 "$(status files/docs/a/b/ -X MKCOL)"
check "nested put makes folders" 201 "$(status files/deep/er/note.txt -T "$work/hello.txt")"
check "nested put stored" "$(cat "$work/hello.txt")" "$(cat "$share/deep/er/note.txt")"
check "nested get" "$(cat "$work/hello.txt")" "$(curl -sS --max-time 10 "${url}files/deep/er/note.txt")"
checkhead "nested file" files/deep/er/note.txt
check "nested replace" 200 "$(status files/deep/er/note.txt -T "$work/hello.txt")"
check "root listing" "folder:deep folder:docs file:hello world.txt file:random.bin" "$(folderlist "")"
check "folder listing" "folder:er" "$(folderlist deep)"
check "folder listing, slashes around" "file:note.txt" "$(folderlist %2Fdeep%2Fer%2F)"
check "file entry keeps its fields" "note.txt 18 True" "$(curl -sS "${url}api/files?path=deep/er" \
    | python3 -c 'import json,sys; f=json.load(sys.stdin)["files"][0]; print(f["name"], f["size"], f["modified"] > 0)')"
check "listing names its folder" "deep/er" "$(curl -sS "${url}api/files?path=deep%2Fer" \
    | python3 -c 'import json,sys; print(json.load(sys.stdin)["path"])')"
for row in "missing folder:404:nowhere" "a file:404:hello%20world.txt" "dot-dot:400:deep/.." \
    "empty element:400:deep//er" "hidden:400:.git"; do
    IFS=: read -r name code query <<<"$row"
    check "listing of a $name" "$code" "$(status "api/files?path=$query")"
done
for row in "folder page:200:files/docs/" "share page:200:files/" "folder without its slash:301:files/docs" \
    "missing folder page:404:files/nowhere/" "hidden folder page:400:files/.git/" \
    "dot-dot folder page:400:files/docs/%2e%2e/"; do
    IFS=: read -r name code target <<<"$row"
    check "$name" "$code" "$(status "$target")"
done
check "folder page is html" "text/html; charset=utf-8" \
    "$(curl -sS -o /dev/null -w '%{content_type}' --max-time 10 "${url}files/docs/")"
check "folder page revalidated" "no-cache" \
    "$(curl -sS -o /dev/null -D - --max-time 10 "${url}files/docs/" | sed -n 's/^Cache-Control: //Ip' | tr -d '\r')"
logged "GET /files/.git/ 400" && pass "bad folder page logged" || fail "bad folder page not logged"
checkhead "folder page" files/docs/
# A folder typed without its slash is sent to its page, its query kept (the folder's zip).
check "folder without its slash goes to its page" "/files/docs/?zip" \
    "$(curl -sS -o /dev/null -D - --max-time 10 "${url}files/docs?zip" | sed -n 's/^Location: //Ip' | tr -d '\r')"
check "the redirect followed" 200 "$(status files/docs -L)"
check "get a file as a folder" 404 "$(status files/deep/er/note.txt/)"
check "put onto a folder" 409 "$(status files/docs -T "$work/hello.txt")"
check "put below a file" 409 "$(status files/hello%20world.txt/x.txt -T "$work/hello.txt")"
# A part of a file must not replace all of it.
check "put of a part" 400 "$(status files/hello%20world.txt -T "$work/hello.txt" -H 'Content-Range: bytes 0-4/99')"
check "put to a folder name" 400 "$(status files/docs/ -X PUT -d x)"
check "delete in a folder" 200 "$(status files/deep/er/note.txt -X DELETE)"
check "deleted in a folder" "" "$(ls -A "$share/deep/er")"
check "delete an empty folder" 200 "$(status files/deep/er/ -X DELETE)"
check "delete a missing folder" 404 "$(status files/deep/er/ -X DELETE)"
check "delete a non-empty folder" 409 "$(status files/docs -X DELETE)"
check "non-empty folder kept" "b" "$(ls -A "$share/docs/a")"
mkdir "$share/deep/hidden" && : >"$share/deep/hidden/.keep"
check "hidden entries count as contents" 409 "$(status files/deep/hidden/ -X DELETE)"
check "delete with ?recursive=0" 409 "$(status 'files/docs/?recursive=0' -X DELETE)"
check "delete with ?recursive=1" 200 "$(status 'files/docs/?recursive=1' -X DELETE)"
[ ! -e "$share/docs" ] && pass "recursive delete removed it all" || fail "docs still there"
check "delete the share itself" 403 "$(status 'files/?recursive=1' -X DELETE)"

# MOVE with a Destination header renames or moves within the share; an existing target stays
# unless ?overwrite=1, and a destination outside the share is refused.
# Each row: name|expected status|source (after /files/)|Destination ("-": none).
mkdir -p "$work/outside"
echo "outside, untouched" >"$work/outside/keep.txt"
ln -s "$work/outside" "$share/link-outside"
mkdir -p "$share/mv/sub"
printf one >"$share/mv/one.txt"
printf two >"$share/mv/two.txt"
while IFS='|' read -r name code from dest; do
    if [ "$dest" = - ]; then
        check "move: $name" "$code" "$(status "files/$from" -X MOVE)"
    else
        check "move: $name" "$code" "$(status "files/$from" -X MOVE -H "Destination: $dest")"
    fi
done <<EOF
rename|201|mv/one.txt|/files/mv/uno.txt
onto an existing file|409|mv/uno.txt|/files/mv/two.txt
onto an existing folder|409|mv/uno.txt|/files/mv/sub
with ?overwrite=1|200|mv/uno.txt?overwrite=1|/files/mv/two.txt
into new folders|201|mv/two.txt|/files/mv/new/er/two.txt
a folder|201|mv/new|/files/mv/sub/new
a folder into itself|409|mv/sub|/files/mv/sub/new/sub
a missing source|404|mv/none.txt|/files/mv/x.txt
no destination|400|mv/sub/new/er/two.txt|-
destination by URL|201|mv/sub/new/er/two.txt|${url}files/mv/two.txt
destination on another host|400|mv/two.txt|http://elsewhere.example/files/mv/x.txt
destination outside /files/|400|mv/two.txt|/api/files
destination with dot-dot|400|mv/two.txt|/files/mv/../../x.txt
destination with %2e%2e|400|mv/two.txt|/files/%2e%2e%2Fx.txt
destination through a link out|403|mv/two.txt|/files/link-outside/x.txt
destination hidden|400|mv/two.txt|/files/mv/.two
source through a link out|404|link-outside/keep.txt|/files/mv/keep.txt
the share itself|403||/files/mv/all
EOF
check "moves landed" "sub sub/new sub/new/er two.txt" \
    "$(cd "$share/mv" && find . -mindepth 1 | sed 's|^\./||' | sort | tr '\n' ' ' | sed 's/ $//')"
check "overwritten with the moved file" "one" "$(cat "$share/mv/two.txt")"
check "nothing moved outside" "keep.txt" "$(ls -A "$work/outside")"
check "delete moved" 200 "$(status 'files/mv?recursive=1' -X DELETE)"

# Folder paths get the same checks as names, element by element, links anywhere on the path
# included: nothing outside the share is read, written, listed or removed.
mkdir -p "$share/sub/inner"
echo "inside" >"$share/sub/inner/in.txt"
ln -s "$share/sub" "$share/link-inside"
for target in "files/a/../../secret.txt" "files/sub/%2e%2e/%2e%2e/secret.txt" \
    "files/%2e%2e/secret.txt" "files/sub/..%2F..%2Fsecret.txt" "files/link-dir/passwd" \
    "files/link-outside/keep.txt" "files/link-inside/inner/in.txt" "files/sub/%2Fetc/passwd" \
    "files/sub/inner%5C..%5C..%5Csecret.txt" "files/sub//inner/in.txt" \
    "api/files?path=.." "api/files?path=%2e%2e%2F" "api/files?path=sub/../.." \
    "api/files?path=link-dir" "api/files?path=link-outside" "api/files?path=link-inside/inner"; do
    code=$(status "$target" --path-as-is)
    if { [ "$code" = 400 ] || [ "$code" = 404 ]; } \
        && ! grep -q -e TOPSECRET -e 'root:' -e outside -e inside -e keep.txt "$work/body"; then
        pass "refused $target ($code)"
    else
        fail "traversal $target answered $code"
    fi
done
check "put through a linked folder" 409 "$(status files/link-outside/new.txt -T "$work/hello.txt")"
check "put below a linked folder" 409 "$(status files/link-outside/x/new.txt -T "$work/hello.txt")"
check "mkcol through a linked folder" 409 "$(status files/link-outside/made/ -X MKCOL)"
check "delete through a linked folder" 404 "$(status 'files/link-outside/?recursive=1' -X DELETE)"
check "delete in a linked folder" 404 "$(status files/link-outside/keep.txt -X DELETE)"
check "outside untouched" "keep.txt" "$(ls -A "$work/outside")"
check "put through a link inside" 409 "$(status files/link-inside/inner/new.txt -T "$work/hello.txt")"
check "linked folders not listed" "folder:deep folder:sub" "$(folderlist "" | tr ' ' '\n' | grep folder: | tr '\n' ' ' | sed 's/ $//')"
ln -s "$work/outside" "$share/sub/inner/out"
check "delete a folder holding links" 200 "$(status 'files/sub?recursive=1' -X DELETE)"
check "what its links point to is kept" "keep.txt" "$(ls -A "$work/outside")"

# Names with spaces, unicode and URL delimiters round-trip in folder and file names alike.
special_folder='dir #?%+ é'
special_name='ñame & 50% + #1?.txt'
enc() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
efolder=$(enc "$special_folder")
ename=$(enc "$special_name")
check "special upload" 201 "$(status "files/$efolder/$ename" -T "$work/hello.txt")"
check "special stored" "$(cat "$work/hello.txt")" "$(cat "$share/$special_folder/$special_name")"
check "special listed" "file:$special_name" "$(folderlist "$efolder")"
check "special download" "$(cat "$work/hello.txt")" "$(curl -sS --max-time 10 "${url}files/$efolder/$ename")"
check "special move" 201 "$(status "files/$efolder/$ename" -X MOVE \
    -H "Destination: /files/$efolder/$(enc "✓ $special_name")")"
check "special moved" "✓ $special_name" "$(ls -A "$share/$special_folder")"
check "special delete" 200 "$(status "files/$efolder/?recursive=1" -X DELETE)"
check "delete deep" 200 "$(status 'files/deep?recursive=1' -X DELETE)"
rm "$share/link-inside" "$share/link-outside"

# Chunked uploads: curl -T - from a pipe sends no length, and the body streams until its last
# chunk; the answer gives the size stored.
check "chunked upload" 201 "$(status files/chunked.bin -X PUT -H 'Transfer-Encoding: chunked' \
    --data-binary @"$work/hello.txt")"
check "chunked upload stored" "$(cat "$work/hello.txt")" "$(cat "$share/chunked.bin")"
cat "$work/random.bin" | curl -sS -o "$work/body" -w '%{http_code}' --max-time 10 -T - \
    "${url}files/piped.bin" >"$work/code"
check "piped upload" 201 "$(cat "$work/code")"
check "piped upload equal" "$(sha256sum <"$work/random.bin")" "$(sha256sum <"$share/piped.bin")"
check "piped upload size" 300000 \
    "$(python3 -c 'import json,sys; print(json.load(sys.stdin)["size"])' <"$work/body")"
logged "^fileshare: PUT /files/piped.bin 201 300000 bytes " \
    && pass "piped upload logged with its size" || fail "no log line with the piped upload's size"
check "delete piped" 200 "$(status files/piped.bin -X DELETE)"

# Size limits: 2 MiB is over the 1 MiB limit (413), with a length at once, chunked once the
# stream passes the limit; neither leaves a file, nor a temporary one.
head -c 2097152 /dev/urandom >"$work/big.bin"
before=$(listing)
check "too large" 413 "$(status files/big.bin -T "$work/big.bin")"
[ ! -e "$share/big.bin" ] && pass "no file after 413" || fail "big.bin was stored"
# curl stops reading its pipe at the answer, which ends cat with SIGPIPE.
cat "$work/big.bin" | curl -sS -o "$work/body" -w '%{http_code}' --max-time 10 -T - \
    "${url}files/big.bin" >"$work/code" || true
check "chunked too large" 413 "$(cat "$work/code")"
check "chunked 413 says why" "file larger than 1048576 bytes" \
    "$(python3 -c 'import json,sys; print(json.load(sys.stdin)["error"])' <"$work/body")"
check "nothing left after chunked 413" "$before" "$(settled "$before" listing)"
# Into folders that do not exist yet, refused from the head and cut off at the limit: the
# folders come only with a stored file.
check "too large into new folders" 413 "$(status files/new-a/new-b/big.bin -T "$work/big.bin")"
cat "$work/big.bin" | curl -sS -o /dev/null --max-time 10 -T - "${url}files/new-c/big.bin" || true
check "no folders after 413" "$before" "$(settled "$before" listing)"
# The stream stops at the limit: a chunked body 256 KiB over it, whose last chunk never comes,
# is answered all the same.
check "413 before the body ends" "HTTP/1.1 413 Content Too Large" "$(python3 - "$port" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"PUT /files/endless.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n")
for _ in range(20):
    s.sendall(b"10000\r\n" + b"x" * 65536 + b"\r\n")
try:
    print(s.recv(65536).split(b"\r\n")[0].decode())
except socket.timeout:
    print("no answer")
PY
)"
check "nothing left after the endless body" "$before" "$(settled "$before" listing)"

# Under a limit of 10 bytes, a chunked body of 100 bytes that comes whole with its head is too
# large as well.
mkdir "$work/small"
"$bin" "$work/small" --port 0 --quiet --max-upload 10 >"$work/small-out" 2>"$work/small-log" &
small=$!
for _ in $(seq 50); do
    grep -q "^fileshare: serving" "$work/small-out" 2>/dev/null && break
    sleep 0.1
done
smallport=$(sed -n 's/^fileshare: serving .* at http:.*:\([0-9]*\)\/$/\1/p' "$work/small-out")
check "small limit, body with the head" "HTTP/1.1 413 Content Too Large" "$(python3 - "$smallport" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"PUT /files/small.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
          b"Connection: close\r\n\r\n64\r\n" + b"x" * 100 + b"\r\n0\r\n\r\n")
reply = b""
for _ in range(100):
    got = s.recv(65536)
    if not got:
        break
    reply += got
print(reply.split(b"\r\n")[0].decode())
PY
)"
check "small limit leaves no file" "" "$(settled "" ls -A "$work/small")"
kill "$small"
wait "$small" 2>/dev/null || true
small=""

# Forms: curl -F posts multipart/form-data to a folder, each file byte for byte; a browser
# (Accept names text/html) is sent back to the folder's page. A body over the limit, one that
# stops halfway, bad framing or a bad name leave nothing, no temporary file either.
head -c 300000 /dev/urandom >"$work/form-a.bin"
printf 'line\r\n--not the boundary\r\n' >"$work/form-b.txt"
check "form upload" 201 "$(status files/forms/ -F "file=@$work/form-a.bin" \
    -F "note=not a file" -F "file=@$work/form-b.txt")"
check "form upload equal" "$(cat "$work/form-a.bin" "$work/form-b.txt" | sha256sum)" \
    "$(cat "$share/forms/form-a.bin" "$share/forms/form-b.txt" | sha256sum)"
check "form upload answer" "form-a.bin 300000 form-b.txt 26" \
    "$(python3 -c 'import json,sys; print(" ".join("%s %s" % (f["name"], f["size"]) for f in json.load(sys.stdin)["stored"]))' <"$work/body")"
logged "^fileshare: POST /files/forms/ 201" && pass "form upload logged" \
    || fail "no log line for the form upload"
curl -sS -o /dev/null -D "$work/form-head" --max-time 10 -H 'Accept: text/html,*/*;q=0.8' \
    -F "file=@$work/form-b.txt;filename=../b2.txt" "${url}files/forms/"
check "form from a browser" "HTTP/1.1 303 See Other|Location: /files/forms/" \
    "$(grep -i '^HTTP\|^location' "$work/form-head" | tr -d '\r' | paste -sd '|')"
check "a path in the filename keeps its last element" "b2.txt form-a.bin form-b.txt" \
    "$(ls -A "$share/forms" | tr '\n' ' ' | sed 's/ $//')"
check "form to the top folder" "HTTP/1.1 303 See Other|Location: /" \
    "$(curl -sS -o /dev/null -D - --max-time 10 -H 'Accept: text/html' \
        -F "file=@$work/form-b.txt;filename=top.txt" "$url" | grep -i '^HTTP\|^location' \
        | tr -d '\r' | paste -sd '|')"
check "form to /files/" 201 "$(status files/ -F "file=@$work/form-b.txt;filename=top.txt")"
check "top form file equal" "$(sha256sum <"$work/form-b.txt")" "$(sha256sum <"$share/top.txt")"
rm -r "$share/forms" "$share/top.txt"
before=$(listing)
check "form too large" 413 "$(status files/forms/ -F "file=@$work/big.bin")"
check "form over the limit, refused at its head" "HTTP/1.1 413 Content Too Large" "$(headanswer "$port" \
    'POST /files/forms/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\nContent-Type: multipart/form-data; boundary=b\r\n\r\n')"
check "form too large, chunked" 413 "$(status files/forms/ -H 'Transfer-Encoding: chunked' \
    -F "file=@$work/form-a.bin" -F "file=@$work/big.bin")"
check "nothing left after form 413" "$before" "$(settled "$before" listing)"
check "form with a hidden name" 400 "$(status files/ -F "file=@$work/form-a.bin" \
    -F "file=@$work/form-b.txt;filename=.hidden")"
check "form without a file" 400 "$(status files/ -F "note=text")"
check "post that is no form" 415 "$(status files/ -d x)"
check "form to a file" 409 "$(status files/random.bin -F "file=@$work/form-b.txt")"
# formpost PORT BODY CUT: posts BODY (Python bytes) framed by "b", sends its first CUT bytes
# and either closes (CUT short of the body) or prints the status line.
formpost() {
    python3 - "$@" <<'PY'
import socket, sys
port, body, cut = int(sys.argv[1]), eval(sys.argv[2]), int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port), timeout=5)
s.sendall(b"POST /files/forms/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
          b"Content-Type: multipart/form-data; boundary=b\r\n"
          b"Content-Length: %d\r\n\r\n" % len(body) + body[:cut])
if cut < len(body):
    s.close()
    print("closed")
else:
    print(s.recv(65536).split(b"\r\n")[0].decode())
PY
}
one='b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"one.txt\"\r\n\r\n" + b"1" * 100000 + b"\r\n"'
two='b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"two.txt\"\r\n\r\n" + b"2" * 100000 + b"\r\n--b--\r\n"'
formpost "$port" "$one + $two" 150000 >/dev/null
logged "^fileshare: POST /files/forms/ - .*(aborted)" && pass "half a form logged as aborted" \
    || fail "no log line for the half form"
check "nothing left after half a form" "$before" "$(settled "$before" listing)"
check "form with bad framing" "HTTP/1.1 400 Bad Request" \
    "$(formpost "$port" "$one"' + b"--bx\r\n" + '"$two" 1000000)"
check "form without its closing boundary" "HTTP/1.1 400 Bad Request" \
    "$(formpost "$port" "$one" 1000000)"
check "nothing left after bad forms" "$before" "$(settled "$before" listing)"

check "delete" 200 "$(status files/random.bin -X DELETE)"
check "deleted is gone" 404 "$(status files/random.bin)"
check "delete missing" 404 "$(status files/random.bin -X DELETE)"

# A client that asks for the connection's end gets it after the answer.
for request in "GET /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" \
    "GET /files/hello%20world.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" \
    "HEAD /files/hello%20world.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" \
    "GET /files/none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" \
    "PUT /files/raw.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nraw\n" \
    "DELETE /files/raw.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" \
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; do
    name=$(printf '%b' "$request" | head -n1 | tr -d '\r')
    if reply=$(raw "$request"); then
        grep -q "^Connection: close" <<<"$reply" && pass "server closed when asked: $name" \
            || fail "no Connection: close: $name"
    else
        fail "connection left open despite Connection: close: $name"
    fi
done

# Keep-alive: two URLs on one curl command line share one connection, and both arrive whole.
curl -v -sS --max-time 10 -o "$work/kept-1" "${url}files/hello%20world.txt" \
    -o "$work/kept-2" "${url}files/chunked.bin" 2>"$work/kept-log"
grep -q "^\* Re-using existing connection" "$work/kept-log" && pass "curl reused the connection" \
    || fail "curl opened a second connection: $(grep -E '^\* (Connected|Closing)' "$work/kept-log" \
        | tr '\n' ' ')"
check "connected once" 1 "$(grep -c '^\* Connected to' "$work/kept-log")"
check "kept download 1" "$(sha256sum <"$work/hello.txt")" "$(sha256sum <"$work/kept-1")"
check "kept download 2" "$(sha256sum <"$work/hello.txt")" "$(sha256sum <"$work/kept-2")"

# Python's http.client: three requests on one connection, a chunked upload among them, each
# logged once; then three requests pipelined in one write, answered in order, the last of
# which asks for the connection's end.
if python3 - "$port" "$work/random.bin" <<'PY'
import http.client, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
data = open(sys.argv[2], "rb").read()
ports = []
def request(method, target, **kw):
    conn.request(method, target, **kw)
    response = conn.getresponse()
    body = response.read()
    ports.append(conn.sock.getsockname()[1] if conn.sock else None)
    assert response.getheader("Connection") == "keep-alive", response.getheader("Connection")
    return response.status, body
def pieces():
    for at in range(0, len(data), 65536):
        yield data[at:at + 65536]
status, _ = request("PUT", "/files/kept.bin", body=pieces(), encode_chunked=True)
assert status == 201, status
status, body = request("GET", "/files/kept.bin")
assert status == 200 and body == data, (status, len(body))
status, _ = request("DELETE", "/files/kept.bin")
assert status == 200, status
assert len(set(ports)) == 1 and None not in ports, ports
PY
then pass "three requests on one python connection"; else fail "python keep-alive"; fi
logged "^fileshare: DELETE /files/kept.bin " || fail "no log line for the kept DELETE"
check "each kept request logged once" "1 1 1" "$(for m in PUT GET DELETE; do
    grep -c "^fileshare: $m /files/kept.bin " "$work/log"; done | tr '\n' ' ' | sed 's/ $//')"
if python3 - "$port" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"GET /files/hello%20world.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
          b"HEAD /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
          b"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
reply = b""
for _ in range(100):
    got = s.recv(65536)
    if not got:
        break
    reply += got
# Each answer is its head, then Content-Length bytes of body (none after HEAD).
answers = []
for method in ("GET", "HEAD", "GET"):
    head, _, reply = reply.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = int(next(l for l in lines if l.lower().startswith(b"content-length:")).split(b":")[1])
    size = 0 if method == "HEAD" else length
    answers.append((lines[0], reply[:size]))
    reply = reply[size:]
assert [a[0] for a in answers] == [b"HTTP/1.1 200 OK", b"HTTP/1.1 200 OK",
                                   b"HTTP/1.1 404 Not Found"], answers
assert answers[0][1] == b"hello, file share\n" and reply == b"", (answers, reply)
PY
then pass "pipelined requests answered in order"; else fail "pipelined requests"; fi

raw "GET /files/hello%20world.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" >"$work/raw"
check "raw get body" "$(sha256sum <"$work/hello.txt")" "$(bodyof "$work/raw" | sha256sum)"

# Validators: every file answer carries a strong ETag (size, modification time in ns, inode) and
# its Last-Modified; If-None-Match (a list, "*", weak comparison) and If-Modified-Since (only
# without If-None-Match) get 304 with the validators and no body.
# hdr FILE NAME: the value of header NAME in the head dumped to FILE.
hdr() { sed -n "s/^$2: //Ip" "$1" | tr -d '\r' | head -n1; }
head -c 1000000 /dev/urandom >"$work/range.bin"
check "upload for ranges" 201 "$(status files/range.bin -T "$work/range.bin" -D "$work/put-head")"
curl -sS -o /dev/null -D "$work/get-head" --max-time 10 "${url}files/range.bin"
etag=$(hdr "$work/get-head" ETag)
[[ $etag =~ ^\"[0-9a-f]+-[0-9a-f]+-[0-9a-f]+\"$ ]] && pass "strong etag $etag" \
    || fail "etag '$etag' is not a quoted size-mtime-inode"
check "put tells the new etag" "$etag" "$(hdr "$work/put-head" ETag)"
check "last-modified is the file's mtime" \
    "$(python3 -c 'import email.utils,os,sys; print(email.utils.formatdate(os.stat(sys.argv[1]).st_mtime, usegmt=True))' "$share/range.bin")" \
    "$(hdr "$work/get-head" Last-Modified)"
lastmod=$(hdr "$work/get-head" Last-Modified)
check "accept-ranges" bytes "$(hdr "$work/get-head" Accept-Ranges)"
curl -sS -I -o /dev/null -D "$work/head-head" --max-time 10 "${url}files/range.bin"
check "head has the etag" "$etag" "$(hdr "$work/head-head" ETag)"
raw "GET /files/range.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: $etag\r\n\r\n" >"$work/raw"
check "if-none-match: 304" "HTTP/1.1 304 Not Modified" "$(head -n1 "$work/raw" | tr -d '\r')"
check "304 has no body" 0 "$(bodyof "$work/raw" | wc -c)"
check "304 carries the etag" "$etag" "$(hdr "$work/raw" ETag)"
check "304 carries last-modified" "$lastmod" "$(hdr "$work/raw" Last-Modified)"
check "if-none-match list" 304 "$(status files/range.bin -H "If-None-Match: \"other\", $etag")"
check "if-none-match weak" 304 "$(status files/range.bin -H "If-None-Match: W/$etag")"
check "if-none-match star" 304 "$(status files/range.bin -H 'If-None-Match: *')"
check "if-none-match other" 200 "$(status files/range.bin -H 'If-None-Match: "other"')"
check "head if-none-match" 304 "$(status files/range.bin -I -H "If-None-Match: $etag")"
check "if-modified-since equal" 304 "$(status files/range.bin -H "If-Modified-Since: $lastmod")"
check "if-modified-since later" 304 "$(status files/range.bin -H 'If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT')"
check "if-modified-since earlier" 200 "$(status files/range.bin -H 'If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT')"
check "if-modified-since rfc 850" 304 "$(status files/range.bin -H 'If-Modified-Since: Friday, 31-Dec-60 00:00:00 GMT')"
check "if-modified-since rfc 850, 1999" 200 "$(status files/range.bin -H 'If-Modified-Since: Friday, 31-Dec-99 00:00:00 GMT')"
check "if-modified-since asctime" 304 "$(status files/range.bin -H 'If-Modified-Since: Fri Jan  1 00:00:00 2100')"
check "if-modified-since invalid" 200 "$(status files/range.bin -H 'If-Modified-Since: yesterday')"
check "if-modified-since ignored with if-none-match" 200 \
    "$(status files/range.bin -H 'If-None-Match: "other"' -H 'If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT')"
check "if-none-match on a missing file" 404 "$(status files/nothing-here -H 'If-None-Match: *')"
check "replacing put" 200 "$(status files/range.bin -T "$work/range.bin" -D "$work/put-head")"
newetag=$(hdr "$work/put-head" ETag)
[ -n "$newetag" ] && [ "$newetag" != "$etag" ] && pass "etag changes with a replacing put" \
    || fail "etag after the replacing put: '$newetag' (was $etag)"
check "get has the put's etag" "$newetag" \
    "$(curl -sS -o /dev/null -D - "${url}files/range.bin" | sed -n 's/^ETag: //Ip' | tr -d '\r')"
check "old etag no longer matches" 200 "$(status files/range.bin -H "If-None-Match: $etag")"
etag=$newetag
lastmod=$(curl -sS -I "${url}files/range.bin" | sed -n 's/^Last-Modified: //Ip' | tr -d '\r')

# Byte ranges: one range gets 206 with exactly its bytes; one that starts past the end 416; one
# that does not parse, or several, the whole file (200); If-Range that no longer matches, too.
# ranged [CURL OPTIONS...]: GET of range.bin, printed as status, Content-Range and the body's
# SHA-256; slice FIRST COUNT: the SHA-256 of COUNT bytes of it from FIRST.
ranged() {
    curl -sS -o "$work/part" -D "$work/part-head" -w '%{http_code}' --max-time 10 "$@" \
        "${url}files/range.bin" >"$work/code"
    echo "$(cat "$work/code") $(hdr "$work/part-head" Content-Range) $(sha256sum <"$work/part" | cut -c1-16)"
}
slice() { tail -c +$(($1 + 1)) "$work/range.bin" | head -c "$2" | sha256sum | cut -c1-16; }
whole="200  $(slice 0 1000000)"
check "range a-b" "206 bytes 0-99/1000000 $(slice 0 100)" "$(ranged -H 'Range: bytes=0-99')"
check "range across chunks" "206 bytes 200000-799999/1000000 $(slice 200000 600000)" \
    "$(ranged -H 'Range: bytes=200000-799999')"
check "range a-" "206 bytes 999000-999999/1000000 $(slice 999000 1000)" "$(ranged -H 'Range: bytes=999000-')"
check "range -n" "206 bytes 999900-999999/1000000 $(slice 999900 100)" "$(ranged -H 'Range: bytes=-100')"
check "range past the end clipped" "206 bytes 999990-999999/1000000 $(slice 999990 10)" \
    "$(ranged -H 'Range: bytes=999990-2000000')"
check "range suffix longer than the file" "206 bytes 0-999999/1000000 $(slice 0 1000000)" \
    "$(ranged -H 'Range: bytes=-2000000')"
check "range of one byte" "206 bytes 500000-500000/1000000 $(slice 500000 1)" \
    "$(ranged -H 'Range: bytes=500000-500000')"
check "range unit case" "206 bytes 0-9/1000000 $(slice 0 10)" "$(ranged -H 'Range: Bytes=0-9')"
check "content-length of a range" 100 "$(ranged -H 'Range: bytes=10-109' >/dev/null; hdr "$work/part-head" Content-Length)"
check "range at the end: 416" "416 bytes */1000000" "$(ranged -H 'Range: bytes=1000000-' | cut -d' ' -f1-3)"
check "range far past the end: 416" "416 bytes */1000000" \
    "$(ranged -H 'Range: bytes=99999999999999999999999-' | cut -d' ' -f1-3)"
check "empty suffix: 416" "416 bytes */1000000" "$(ranged -H 'Range: bytes=-0' | cut -d' ' -f1-3)"
for range in "bytes=5-2" "bytes=abc" "bytes=1-x" "bytes=--5" "bytes 0-99" "items=0-99" "bytes=" \
    "bytes=0-1,5-6" "bytes=0-99, -100" "bytes=-5,10-"; do
    check "range '$range' ignored: whole file" "$whole" "$(ranged -H "Range: $range")"
done
check "if-range etag: 206" "206 bytes 0-99/1000000 $(slice 0 100)" \
    "$(ranged -H 'Range: bytes=0-99' -H "If-Range: $etag")"
check "if-range other etag: whole file" "$whole" \
    "$(ranged -H 'Range: bytes=0-99' -H 'If-Range: "other"')"
check "if-range weak etag: whole file" "$whole" "$(ranged -H 'Range: bytes=0-99' -H "If-Range: W/$etag")"
check "if-range date: 206" "206 bytes 0-99/1000000 $(slice 0 100)" \
    "$(ranged -H 'Range: bytes=0-99' -H "If-Range: $lastmod")"
check "if-range other date: whole file" "$whole" \
    "$(ranged -H 'Range: bytes=0-99' -H 'If-Range: Sat, 01 Jan 2000 00:00:00 GMT')"
check "304 before the range" 304 "$(status files/range.bin -H 'Range: bytes=0-99' -H "If-None-Match: $etag")"
raw "HEAD /files/range.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=100-199\r\n\r\n" >"$work/raw"
check "head with range" "HTTP/1.1 206 Partial Content|bytes 100-199/1000000|100|0" \
    "$(head -n1 "$work/raw" | tr -d '\r')|$(hdr "$work/raw" Content-Range)|$(hdr "$work/raw" Content-Length)|$(bodyof "$work/raw" | wc -c)"
raw "HEAD /files/range.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=2000000-\r\n\r\n" >"$work/raw"
check "head with an unsatisfiable range" "HTTP/1.1 416 Range Not Satisfiable|bytes */1000000" \
    "$(head -n1 "$work/raw" | tr -d '\r')|$(hdr "$work/raw" Content-Range)"
logged "^fileshare: GET /files/range.bin 206 600000 bytes " && pass "206 logged with the range's bytes" \
    || fail "no log line for the 206 of 600000 bytes"
: >"$share/empty.bin"
code=$(curl -sS -o /dev/null -D "$work/part-head" -w '%{http_code}' -H 'Range: bytes=0-' "${url}files/empty.bin")
check "range of an empty file: 416" "416 bytes */0" "$code $(hdr "$work/part-head" Content-Range)"
rm "$share/empty.bin"
# Two ranges pipelined on one kept connection, then the whole file: each body exactly as long
# as its head says.
check "ranges on a kept connection" ok "$(python3 - "$port" "$work/range.bin" <<'PY'
import http.client, sys
data = open(sys.argv[2], "rb").read()
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
for first, last in ((0, 9), (123456, 654321), (999999, 999999)):
    conn.request("GET", "/files/range.bin", headers={"Range": f"bytes={first}-{last}"})
    response = conn.getresponse()
    assert response.status == 206 and response.read() == data[first:last + 1], (first, last)
conn.request("GET", "/files/range.bin")
response = conn.getresponse()
assert response.status == 200 and response.read() == data
print("ok")
PY
)"

# Real clients that resume: curl -C - and wget -c continue a cut download from where the copy
# ends and ask for the rest only; aria2c fetches one file over four connections in ranges.
head -c 4194304 /dev/urandom >"$share/resume.bin"
head -c 1234567 "$share/resume.bin" >"$work/resume.bin"
curl -sS --max-time 20 -C - -o "$work/resume.bin" "${url}files/resume.bin" \
    && pass "curl -C - resumed" || fail "curl -C - failed"
check "curl -C - equal" "$(sha256sum <"$share/resume.bin")" "$(sha256sum <"$work/resume.bin")"
logged "^fileshare: GET /files/resume.bin 206 $((4194304 - 1234567)) bytes " \
    && pass "curl -C - fetched the rest only" || fail "no 206 of the rest for curl -C -"
mkdir "$work/wget"
head -c 2345678 "$share/resume.bin" >"$work/wget/resume.bin"
(cd "$work/wget" && wget -q -c --timeout=20 --tries=1 "${url}files/resume.bin") \
    && pass "wget -c resumed" || fail "wget -c failed"
check "wget -c equal" "$(sha256sum <"$share/resume.bin")" "$(sha256sum <"$work/wget/resume.bin")"
logged "^fileshare: GET /files/resume.bin 206 $((4194304 - 2345678)) bytes " \
    && pass "wget -c fetched the rest only" || fail "no 206 of the rest for wget -c"
head -c 8388608 /dev/urandom >"$share/multi.bin"
aria2c --no-conf -q -x4 -s4 -k1M --max-tries=1 --timeout=20 --allow-overwrite=true \
    --auto-file-renaming=false -d "$work/aria" -o multi.bin "${url}files/multi.bin" \
    && pass "aria2c -x4 -s4 finished" || fail "aria2c failed"
check "aria2c equal" "$(sha256sum <"$share/multi.bin")" "$(sha256sum <"$work/aria/multi.bin")"
logged "^fileshare: GET /files/multi.bin 206 " || true
ranges=$(grep -c "^fileshare: GET /files/multi.bin 206 " "$work/log" || true)
[ "$ranges" -ge 3 ] && pass "aria2c fetched in $ranges ranges" || fail "aria2c: $ranges 206 answers logged"
rm "$share/resume.bin" "$share/multi.bin"

# Conditional uploads, judged from the head before any body byte is read (no 100 Continue
# before a 412): If-None-Match: * creates only, If-Match replaces only the version named.
# cput NAME [CURL OPTIONS...]: PUT of hello.txt to NAME with Expect: 100-continue; prints the
# status, and "continued" when a 100 Continue came first.
cput() {
    local name=$1
    shift
    curl -sS -v -o /dev/null -D "$work/put-head" -w '%{http_code}' --max-time 10 \
        -H 'Expect: 100-continue' -T "$work/hello.txt" "$@" "${url}files/$name" \
        2>"$work/put-log" >"$work/code" || true
    echo "$(cat "$work/code")$(grep -q '< HTTP/1.1 100' "$work/put-log" && echo ' continued')"
}
printf 'the original\n' >"$share/cond.txt"
condetag=$(curl -sS -I "${url}files/cond.txt" | sed -n 's/^ETag: //Ip' | tr -d '\r')
check "if-none-match * on an existing file" 412 "$(cput cond.txt -H 'If-None-Match: *')"
check "412 file unchanged" "the original" "$(cat "$share/cond.txt")"
check "if-none-match * on a missing file" "201 continued" "$(cput cond-new.txt -H 'If-None-Match: *')"
check "if-match wrong" 412 "$(cput cond.txt -H 'If-Match: "other"')"
check "if-match weak never matches" 412 "$(cput cond.txt -H "If-Match: W/$condetag")"
check "if-match on a missing file" 412 "$(cput cond-missing.txt -H "If-Match: $condetag")"
[ ! -e "$share/cond-missing.txt" ] && pass "no file after if-match on a missing one" \
    || fail "cond-missing.txt was created"
check "if-match star on a missing file" 412 "$(cput cond-missing.txt -H 'If-Match: *')"
check "if-match right" "200 continued" "$(cput cond.txt -H "If-Match: \"other\", $condetag")"
check "if-match replaced the file" "$(cat "$work/hello.txt")" "$(cat "$share/cond.txt")"
check "if-match again with the old tag" 412 "$(cput cond.txt -H "If-Match: $condetag")"
check "if-match with the put's new tag" "200 continued" "$(cput cond.txt -H "If-Match: $(hdr "$work/put-head" ETag)")"
check "if-match star on an existing file" "200 continued" "$(cput cond.txt -H 'If-Match: *')"
check "delete if-match wrong" 412 "$(status files/cond.txt -X DELETE -H 'If-Match: "other"')"
[ -e "$share/cond.txt" ] && pass "412 delete kept the file" || fail "cond.txt deleted despite 412"
check "get if-match wrong" 412 "$(status files/cond.txt -H 'If-Match: "other"')"
check "delete cond" 200 "$(status files/cond.txt -X DELETE)"
check "delete cond-new" 200 "$(status files/cond-new.txt -X DELETE)"

# The race: uploads of one name that run at once each note at their head what the target was;
# the one that commits after the target changed (another upload stored it, it was deleted)
# overwrites nothing and gets 409, or 412 when it had a precondition. The file holds the
# winner's bytes, and no temporary file is left.
before=$(listing)
check "concurrent uploads" "201 409 first | 200 409 second | 200 409 missing | 201 200 412 | 201 412" \
    "$(python3 - "$port" "$share" <<'PY'
import http.client, os, socket, sys, time
port, share = int(sys.argv[1]), sys.argv[2]
size = 200000
def start(name, extra=""):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"PUT /files/{name} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {size}\r\n"
              f"{extra}\r\n".encode())
    return s
def answer(s):
    reply = b""
    while b"\r\n\r\n" not in reply:
        got = s.recv(65536)
        if not got:
            break
        reply += got
    s.close()
    return reply.split(b"\r\n")[0].split(b" ")[1].decode()
def together(a, b, body_a, body_b):
    # Slow bodies, in turns: both uploads are under way before either ends; a ends first.
    for at in range(0, size // 2, 25000):
        a.sendall(body_a[at:at + 25000])
        b.sendall(body_b[at:at + 25000])
        time.sleep(0.05)
    a.sendall(body_a[size // 2:])
    first = answer(a)
    b.sendall(body_b[size // 2:])
    return first, answer(b)
def stored():
    path = os.path.join(share, "race.bin")
    if not os.path.exists(path):
        return "missing"
    data = open(path, "rb").read()
    return {b"A" * size: "first", b"B" * size: "second"}.get(data, f"other {len(data)}")
def request(method, target, body=None, headers={}):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request(method, target, body=body, headers=headers)
    response = conn.getresponse()
    response.read()
    conn.close()
    return response
results = []
# A new name: both find it missing.
a, b = start("race.bin"), start("race.bin")
results.append(" ".join(together(a, b, b"A" * size, b"B" * size) + (stored(),)))
# A replacement: both find the first's file; the second's body ends first this time.
a, b = start("race.bin"), start("race.bin")
second, first = together(b, a, b"B" * size, b"A" * size)
results.append(f"{second} {first} {stored()}")
# Deleted while an upload runs.
a = start("race.bin")
a.sendall(b"A" * (size // 2))
time.sleep(0.2)
deleted = request("DELETE", "/files/race.bin").status
a.sendall(b"A" * (size // 2))
results.append(f"{deleted} {answer(a)} {stored()}")
# With a precondition: If-Match of the version at its head, which another upload replaces.
created = request("PUT", "/files/race.bin", body=b"A" * size)
etag = created.getheader("ETag")
a, b = start("race.bin", f"If-Match: {etag}\r\n"), start("race.bin")
second, first = together(b, a, b"B" * size, b"A" * size)
results.append(f"{created.status} {second} {first}")
request("DELETE", "/files/race.bin")
# Both create only: the second finds the name taken at its commit.
a, b = start("race.bin", "If-None-Match: *\r\n"), start("race.bin", "If-None-Match: *\r\n")
results.append(" ".join(together(a, b, b"A" * size, b"B" * size)))
request("DELETE", "/files/race.bin")
print(" | ".join(results))
PY
)"
check "no temporary file after the races" "$before" "$(settled "$before" listing)"
logged "^fileshare: PUT /files/race.bin 409 " && pass "409 logged" || fail "no log line for the 409"

# Long names: up to 255 bytes, created and replaced alike (the temporary file has a short name
# of its own); 256 bytes are refused.
long=$(printf 'L%.0s' $(seq 251)).txt
check "255-byte name created" 201 "$(status "files/$long" -T "$work/hello.txt")"
printf 'replaced\n' >"$work/replaced.txt"
check "255-byte name replaced" 200 "$(status "files/$long" -T "$work/replaced.txt")"
check "255-byte name holds the replacement" replaced "$(curl -sS --max-time 10 "${url}files/$long")"
check "255-byte name listed" 1 "$(curl -sS "${url}api/files" | python3 -c 'import json,sys; print(sum(len(f["name"]) == 255 for f in json.load(sys.stdin)["files"]))')"
check "256-byte name refused" 400 "$(status "files/L$long" -T "$work/hello.txt")"
check "255-byte name deleted" 200 "$(status "files/$long" -X DELETE)"
check "nothing left after long names" "$before" "$(settled "$before" listing)"

# A download during a replacing upload gets the whole old file: the new one takes the name in
# one rename once it is complete.
head -c 8388608 /dev/urandom >"$share/replaced.bin"
cp "$share/replaced.bin" "$work/old.bin"
curl -sS --max-time 20 --limit-rate 8M -o "$work/during.bin" "${url}files/replaced.bin" &
download=$!
for _ in $(seq 50); do
    [ -s "$work/during.bin" ] && break
    sleep 0.05
done
check "replacing upload during a download" 200 "$(status files/replaced.bin -T "$work/random.bin")"
wait "$download" && pass "download during the replacement completed" || fail "download cut by the replacement"
check "download during the replacement is the old file" "$(sha256sum <"$work/old.bin")" \
    "$(sha256sum <"$work/during.bin")"
check "the replacement is stored" "$(sha256sum <"$work/random.bin")" "$(sha256sum <"$share/replaced.bin")"
rm "$share/replaced.bin"

# A broken upload leaves neither the file nor a temporary one; one that was to replace a file
# leaves that file as it was. The client closes mid-body, or resets the connection.
# abortput NAME CLOSE|RESET: sends a third of a 900000-byte body, then gives up.
abortput() {
    python3 - "$port" "$1" "$2" <<'PY'
import socket, struct, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"PUT /files/" + sys.argv[2].encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          b"Content-Length: 900000\r\n\r\n" + b"x" * 300000)
time.sleep(0.3)
if sys.argv[3] == "RESET":
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
PY
    for _ in $(seq 50); do
        grep -q "PUT /files/$1 - .*(aborted)" "$work/log" && return 0
        sleep 0.1
    done
    return 1
}
before=$(listing)
abortput broken.bin CLOSE && pass "aborted upload logged" \
    || fail "no log line for the broken upload"
check "broken upload leaves nothing" "$before" "$(settled "$before" listing)"
abortput hello%20world.txt RESET && pass "reset upload logged" \
    || fail "no log line for the reset upload"
check "reset upload leaves the file it was to replace" "$(cat "$work/hello.txt")" \
    "$(cat "$share/hello world.txt")"
check "reset upload leaves no temporary file" "$before" "$(settled "$before" listing)"

# A download the client gives up on ends the exchange, and the server carries on.
head -c 16777216 /dev/urandom >"$share/large.bin"
python3 - "$port" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /files/large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
s.recv(65536)
s.close()
PY
for _ in $(seq 30); do
    grep -q "GET /files/large.bin 200 .*(aborted)" "$work/log" && break
    sleep 0.1
done
grep -q "GET /files/large.bin 200 .*(aborted)" "$work/log" && pass "aborted download logged" \
    || fail "no log line for the aborted download"
check "download after abort" "$(sha256sum <"$share/large.bin")" \
    "$(curl -sS --max-time 10 "${url}files/large.bin" | sha256sum)"

# A folder as one zip: its exact length up front, every file whole, names in UTF-8, folders
# (empty ones too) as entries; hidden names and links stay out. HEAD has the same head.
zipdir="$work/zip ✓"
mkdir -p "$zipdir/sub/deeper" "$zipdir/empty"
head -c 3000000 /dev/urandom >"$zipdir/big.bin"
printf 'hello\n' >"$zipdir/sub/ünïcødé ✓.txt"
: >"$zipdir/sub/empty.txt"
printf 'deep\n' >"$zipdir/sub/deeper/deep.txt"
printf 'hidden\n' >"$zipdir/.hidden"
ln -s "$work/secret.txt" "$zipdir/link-out"
launch zip "$zipdir" --port 0 --quiet
zipurl=$launchedurl
curl -sS --max-time 20 -D "$work/zip-head" -o "$work/share.zip" "${zipurl}files/?zip"
check "zip status" "HTTP/1.1 200 OK" "$(head -n1 "$work/zip-head" | tr -d '\r')"
check "zip length is the bytes sent" "Content-Length: $(stat -c %s "$work/share.zip")" \
    "$(grep -i '^content-length' "$work/zip-head" | tr -d '\r')"
check "zip named after the folder" \
    "Content-Disposition: attachment; filename=\"zip ✓.zip\"; filename*=UTF-8''zip%20%E2%9C%93.zip" \
    "$(grep -i '^content-disposition' "$work/zip-head" | tr -d '\r')"
unzip -tq "$work/share.zip" >"$work/unzip-log" 2>&1 && pass "unzip -t" \
    || fail "unzip -t: $(cat "$work/unzip-log")"
mkdir "$work/unzipped"
unzip -q "$work/share.zip" -d "$work/unzipped"
treehashes() { (cd "$1" && find . -not -name '.*' -not -type l | sort && find . -type f -not -name '.*' \
    | sort | xargs -d '\n' sha256sum); }
check "zip holds the folder" "$(treehashes "$zipdir")" "$(treehashes "$work/unzipped")"
check "zip leaves out hidden names and links" "" "$(ls -A "$work/unzipped" | grep -e '^\.' -e link)"
curl -sS -I --max-time 10 "${zipurl}files/?zip" >"$work/zip-head-only"
check "zip head length" "$(grep -i '^content-length' "$work/zip-head" | tr -d '\r')" \
    "$(grep -i '^content-length' "$work/zip-head-only" | tr -d '\r')"
curl -sS --max-time 10 -o "$work/sub.zip" "${zipurl}files/sub/?zip"
check "zip of a sub-folder" "deeper/|deeper/deep.txt|empty.txt|ünïcødé ✓.txt" \
    "$(python3 -c 'import sys, zipfile; print("|".join(zipfile.ZipFile(sys.argv[1]).namelist()))' \
        "$work/sub.zip")"
zstatus() { curl -sS -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }
check "zip of a hidden folder" 400 "$(zstatus "${zipurl}files/.hidden/?zip")"
check "zip of a missing folder" 404 "$(zstatus "${zipurl}files/nothing/?zip")"
check "zip of a file" 404 "$(zstatus "${zipurl}files/big.bin/?zip")"
check "zip through a link" 404 "$(zstatus --path-as-is "${zipurl}files/link-out/?zip")"
check "zip put" 405 "$(zstatus -X PUT --data-binary x "${zipurl}files/?zip")"
# A file that shrinks while the archive streams cuts the connection: the client gets less than
# the announced length, and the log says which file.
head -c 33554432 /dev/urandom >"$zipdir/big.bin"
check "zip cut when a file shrinks" "short" "$(python3 - "${zipurl##*:}" "$zipdir/big.bin" <<'PY'
import os, socket, sys, time
port = int(sys.argv[1].rstrip("/"))
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(b"GET /files/?zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
data = s.recv(65536)
head = data.partition(b"\r\n\r\n")[0]
length = int(next(l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")).split(b":")[1])
time.sleep(0.3)
os.truncate(sys.argv[2], 1000)
body = len(data) - len(head) - 4
while True:
    got = s.recv(1 << 20)
    if not got:
        break
    body += len(got)
print("short" if body < length else f"whole {body} of {length}")
PY
)"
for _ in $(seq 20); do
    grep -q "cut short: big.bin became shorter" "$work/zip.log" && break
    sleep 0.1
done
grep -q "^fileshare: /files/ cut short: big.bin became shorter while it was archived" "$work/zip.log" \
    && pass "cut archive logged" || fail "no log line for the cut archive: $(cat "$work/zip.log")"

# The page's QR code: an SVG of the address the request came by, which a scanner reads back.
# qrtext URL: what zbarimg reads from URL's api/qr.svg ("unreadable" if nothing).
qrtext() {
    curl -sS --max-time 10 -o "$work/qr.svg" "$@" && rsvg-convert -w 400 "$work/qr.svg" >"$work/qr.png" \
        && zbarimg --raw -q "$work/qr.png" 2>/dev/null || echo unreadable
}
check "qr code reads as the share's URL" "$url" "$(qrtext "${url}api/qr.svg")"
check "qr code for the Host given" "http://localhost:$port/" \
    "$(qrtext -H "Host: localhost:$port" "${url}api/qr.svg")"
check "qr content type" "image/svg+xml" \
    "$(curl -sS -o /dev/null -w '%{content_type}' "${url}api/qr.svg")"
checkhead "qr code" api/qr.svg
check "qr code for a bad port" 400 "$(status api/qr.svg -H 'Host: 127.0.0.1:80x')"
check "qr code put" 405 "$(status api/qr.svg -X PUT --data-binary x)"
# Bound to all interfaces, the server prints a URL for each network address after its start
# line; each one serves the share, and its QR code reads as itself.
lanips=$(ip -o -4 addr show scope global up 2>/dev/null | awk '{print $4}' | cut -d/ -f1 | sort)
mkdir "$work/lan"
launch lan "$work/lan" --port 0 --bind 0.0.0.0 --quiet
lanport=${launchedurl##*:}
lanport=${lanport%/}
check "lan: start line first" "http://0.0.0.0:$lanport/" "$launchedurl"
if [ -z "$lanips" ]; then
    echo "skip lan address lines: this machine has no global IPv4 address (ip -4 addr)"
else
    check "lan: a line per address" "$(for ip in $lanips; do echo "http://$ip:$lanport/"; done)" \
        "$(sed -n 's/^fileshare: on the network at \(http:.*\)$/\1/p' "$work/lan.out" | sort)"
    for ip in $lanips; do
        check "lan: $ip serves" 200 "$(curl -sS -o /dev/null -w '%{http_code}' --max-time 10 \
            "http://$ip:$lanport/api/files")"
        check "lan: qr code of $ip" "http://$ip:$lanport/" "$(qrtext "http://$ip:$lanport/api/qr.svg")"
    done
fi
check "loopback bind prints no lan lines" 0 "$(grep -c 'on the network' "$work/out")"
# Shared beyond loopback without a login, the start warns that anyone can change the share; with
# a login, or on loopback, it does not.
check "warning without --auth beyond loopback" 1 \
    "$(grep -c '^fileshare: warning: no --auth, so anyone who can reach 0.0.0.0 can read, change and delete' "$work/lan.log")"
mkdir "$work/lanauth"
launch lanauth "$work/lanauth" --port 0 --bind 0.0.0.0 --auth "lan:secret-word"
check "no warning with --auth" 0 "$(grep -c 'warning: no --auth' "$work/lanauth.log")"
check "no warning on loopback" 0 "$(grep -c 'warning: no --auth' "$work/log")"

# The access log counts from the accepted connection, so a client slow to send its request
# shows in the time.
python3 - "$port" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
time.sleep(0.6)
s.sendall(b"GET /slow-client HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
while s.recv(65536):
    pass
PY
slow=$(sed -n 's/^fileshare: GET \/slow-client 404 [0-9]* bytes \([0-9]*\) ms$/\1/p' "$work/log")
[ -n "$slow" ] && [ "$slow" -ge 500 ] && pass "log time from accept ($slow ms)" \
    || fail "log time of a slow client: '$slow' ms"

# Targets reach the log escaped: no control character, line separator or bidi override.
raw "GET /files/\xe2\x80\xaeexe.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" >/dev/null
raw "GET /x\xc2\x85y\xe2\x80\xa8z HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" >/dev/null
grep -qF 'fileshare: GET /files/\u202eexe.txt 404 ' "$work/log" && pass "bidi override escaped" \
    || fail "bidi override in the log unescaped"
grep -qF 'fileshare: GET /x\x85y\u2028z 404 ' "$work/log" && pass "next line escaped" \
    || fail "next line or line separator in the log unescaped"

# By default: one line per request and the library's warnings, none of its trace.
grep -q "^fileshare: GET /files/random.bin 200 300000 bytes [0-9]* ms$" "$work/log" \
    && pass "access log line" || fail "no access log line for the download"
if grep -q -e DEBUG -e "Client disconnected" -e "#####" "$work/log"; then
    fail "library trace without --verbose"
else
    pass "quiet log"
fi
grep -q "^WARNING vesk::DataStream : failed: " "$work/log" && pass "quiet keeps warnings" \
    || fail "the library's warnings were dropped"
# Limits: an upload whose length is over the limit is refused from its head, before a
# 100 Continue could invite the body.
curl -sS -v -o "$work/body" -w '%{http_code}' --max-time 10 -H 'Expect: 100-continue' \
    -T "$work/big.bin" "${url}files/expect.bin" >"$work/code" 2>"$work/expect-log" || true
check "expect over the limit" 413 "$(cat "$work/code")"
grep -q "100 Continue" "$work/expect-log" && fail "100 Continue before the 413" \
    || pass "no 100 Continue before the 413"
check "head alone over the limit" "HTTP/1.1 413 Content Too Large" "$(headanswer "$port" \
    'PUT /files/expect.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097152\r\nExpect: 100-continue\r\n\r\n')"
[ ! -e "$share/expect.bin" ] && pass "no file after the refused head" || fail "expect.bin stored"
# An upload larger than the free space of the share's disk is refused from its head (507),
# under a limit that would let it through.
mkdir "$work/space"
launch space "$work/space" --port 0 --quiet --max-upload 1000000G
spaceport=${launchedurl##*:}
spaceport=${spaceport%/}
check "larger than the free space" "HTTP/1.1 507 Insufficient Storage" "$(headanswer "$spaceport" \
    'PUT /files/huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000000\r\nExpect: 100-continue\r\n\r\n')"
check "within the free space" 201 "$(curl -sS -o /dev/null -w '%{http_code}' -T "$work/hello.txt" \
    "${launchedurl}files/small.txt")"
check "nothing left after 507" "small.txt" "$(settled small.txt ls -A "$work/space")"

# A full disk: a chunked upload (no length to refuse at its head) that runs out of space gets
# 507 and leaves neither a partial nor a temporary file; one that was to replace a file leaves
# that file as it was. On a tmpfs of 1 MiB in a mount namespace of its own.
if unshare -m true 2>/dev/null; then
    full=$(unshare -m --propagation private bash -s "$bin" "$work" <<'SH'
bin=$1 work=$2
mkdir "$work/full"
mount -t tmpfs -o size=1m tmpfs "$work/full" 2>/dev/null || { echo "no tmpfs"; exit 0; }
printf 'the original\n' >"$work/full/kept.txt"
"$bin" "$work/full" --port 0 --quiet --max-upload 4M >"$work/full.out" 2>"$work/full.log" &
server=$!
for _ in $(seq 50); do
    grep -q "^fileshare: serving" "$work/full.out" 2>/dev/null && break
    sleep 0.1
done
u=$(sed -n 's/^fileshare: serving .* at \(http:.*\)$/\1/p' "$work/full.out")
new=$(head -c 2097152 /dev/zero | curl -sS -o /dev/null -w '%{http_code}' --max-time 10 -T - \
    "${u}files/new.bin")
kept=$(head -c 2097152 /dev/zero | curl -sS -o /dev/null -w '%{http_code}' --max-time 10 -T - \
    "${u}files/kept.txt")
for _ in $(seq 20); do
    [ "$(ls -A "$work/full")" = kept.txt ] && break
    sleep 0.1
done
echo "$new $kept $(ls -A "$work/full" | tr '\n' ' ')$(cat "$work/full/kept.txt")"
kill "$server"
wait "$server" 2>/dev/null
umount "$work/full"
SH
)
    if [ "$full" = "no tmpfs" ]; then
        echo "skip full disk: cannot mount a tmpfs"
    else
        check "full disk: 507, nothing left, the replaced file kept" "507 507 kept.txt the original" "$full"
    fi
else
    echo "skip full disk: no mount namespace"
fi

# A server killed mid-upload leaves its temporary file; the next one to start on the directory
# removes it, unless it is read-only, and leaves alone what is not of its naming and what a
# running upload (of another server on the same directory) holds.
# slowput PORT NAME SECONDS: an upload of 300000 bytes that pauses SECONDS after a third of
# them; prints the status line, or "gone" when the server went away.
slowput() {
    python3 - "$@" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"PUT /files/" + sys.argv[2].encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          b"Content-Length: 300000\r\n\r\n" + b"x" * 100000)
time.sleep(float(sys.argv[3]))
try:
    s.sendall(b"x" * 200000)
    print(s.recv(65536).split(b"\r\n")[0].decode() or "gone")
except OSError:
    print("gone")
PY
}
temps() { ls -A "$work/stale" | grep -c '^\.fileshare-upload-[0-9a-f]\{16\}$' || true; }
waittemps() {
    for _ in $(seq 50); do
        [ "$(temps)" = "$1" ] && return
        sleep 0.05
    done
}
mkdir "$work/stale"
printf 'keep\n' >"$work/stale/.fileshare-upload-notmine"
printf 'keep\n' >"$work/stale/.hidden"
launch stale "$work/stale" --port 0 --quiet
staleport=${launchedurl##*:}
slowput "${staleport%/}" killed.bin 3 >"$work/slow-killed" &
slowkilled=$!
waittemps 1
kill -KILL "$launched"
wait "$launched" 2>/dev/null || true
check "a killed server leaves its temporary file" 1 "$(temps)"
launch stale2 "$work/stale" --port 0 --quiet
check "removed at the next start" 0 "$(temps)"
grep -q "^fileshare: removed 1 unfinished upload" "$work/stale2.log" && pass "stale removal logged" \
    || fail "no log line for the removed temporary file"
staleport=${launchedurl##*:}
slowput "${staleport%/}" held.bin 2 >"$work/slow-held" &
slowheld=$!
waittemps 1
launch stale3 "$work/stale" --port 0 --quiet
check "a running upload's temporary file stays" 1 "$(temps)"
wait "$slowheld"
check "the held upload completes" "HTTP/1.1 201 Created" "$(cat "$work/slow-held")"
wait "$slowkilled" || true
check "other hidden files stay" ".fileshare-upload-notmine .hidden held.bin" \
    "$(ls -A "$work/stale" | sort | tr '\n' ' ' | sed 's/ $//')"
printf 'left\n' >"$work/stale/.fileshare-upload-0123456789abcdef"
launch stale4 "$work/stale" --port 0 --quiet --read-only
check "a read-only share removes nothing" 1 "$(temps)"

# WebSockets: only /ws upgrades; elsewhere the answer is 404 and no handshake.
check "websocket on /ws" "HTTP/1.1 101 Switching Protocols" "$(upgrade "$port" /ws)"
check "websocket elsewhere" "HTTP/1.1 404 Not Found" "$(upgrade "$port" /elsewhere)"
logged "^fileshare: GET /elsewhere 404 (websocket refused)" && pass "refused websocket logged" \
    || fail "no log line for the refused websocket"
# The feed takes small frames only: a 64 KiB one closes the socket with 1009 (too big), a
# 100-byte one is dropped and the socket stays.
wsframe() {
    python3 - "$port" "$1" <<'PY'
import base64, os, socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=3)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
reply = b""
while b"\r\n\r\n" not in reply:
    reply += s.recv(4096)
size = int(sys.argv[2])
mask = os.urandom(4)
payload = bytes(b ^ mask[i % 4] for i, b in enumerate(b"x" * size))
length = bytes([0x80 | size]) if size < 126 else bytes([0x80 | 127]) + struct.pack(">Q", size)
s.sendall(b"\x82" + length + mask + payload)
s.settimeout(0.5)
try:
    frame = s.recv(4096)
except socket.timeout:
    print("open")
    sys.exit()
if frame[:1] == b"\x88" and len(frame) >= 4:
    print("closed", struct.unpack(">H", frame[2:4])[0])
else:
    print("other", frame[:8])
PY
}
check "websocket: large frame closes with 1009" "closed 1009" "$(wsframe 65536)"
check "websocket: small frame keeps the socket" "open" "$(wsframe 100)"

# The feed tells one change as it is, and a burst as one "refresh": 20 uploads on a kept
# connection, faster than the 100 ms the server gathers changes for, reach a listener as a
# message or two, not 20.
check "feed coalesces a burst" "ok" "$(python3 - "$port" <<'PY'
import base64, http.client, json, os, socket, sys, time
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port), timeout=3)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
data = b""
while b"\r\n\r\n" not in data:
    data += s.recv(4096)
data = data.partition(b"\r\n\r\n")[2]
def messages(seconds):
    global data
    s.settimeout(0.05)
    end = time.time() + seconds
    while time.time() < end:
        try:
            data += s.recv(65536)
        except socket.timeout:
            pass
    found = []
    while len(data) >= 2 and len(data) >= 2 + (data[1] & 0x7f):
        size = data[1] & 0x7f
        assert size < 126, size
        found.append(json.loads(data[2:2 + size]))
        data = data[2 + size:]
    return found
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
def put(name):
    conn.request("PUT", "/files/" + name, body=b"x")
    conn.getresponse().read()
put("burst-single.txt")
single = messages(0.4)
assert single == [{"change": "uploaded", "folder": "", "name": "burst-single.txt"}], single
put("burst/in/nested.txt")
nested = messages(0.4)
assert nested == [{"change": "uploaded", "folder": "burst/in", "name": "nested.txt"}], nested
conn.request("MOVE", "/files/burst/in/nested.txt", headers={"Destination": "/files/burst/moved.txt"})
conn.getresponse().read()
moved = messages(0.4)
assert moved == [{"change": "moved", "folder": "burst/in", "name": "nested.txt",
                  "to": "burst/moved.txt"}], moved
conn.request("POST", "/files/burst/", headers={"Content-Type": "multipart/form-data; boundary=b"},
             body=b"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"form.txt\"\r\n\r\nx\r\n--b--")
conn.getresponse().read()
posted = messages(0.4)
assert posted == [{"change": "uploaded", "folder": "burst", "name": "form.txt"}], posted
conn.request("DELETE", "/files/burst/?recursive=1")
conn.getresponse().read()
messages(0.4)
for i in range(20):
    put(f"burst-{i}.txt")
burst = messages(0.5)
assert 1 <= len(burst) <= 3 and burst[-1]["change"] == "refresh", burst
assert burst[-1]["folders"] == [""], burst
for i in range(20):
    conn.request("DELETE", f"/files/burst-{i}.txt")
    conn.getresponse().read()
conn.request("DELETE", "/files/burst-single.txt")
conn.getresponse().read()
print("ok")
PY
)"
# Host and Origin: a request must name one of the share's own hosts (DNS rebinding points a
# foreign name at 127.0.0.1), and the feed takes upgrades from the share's own page only.
# Every loopback address reaches a server on loopback.
for host in 127.0.0.1 "127.0.0.1:$port" localhost "LOCALHOST:$port" "[::1]:$port" 127.0.0.2; do
    check "host $host" 200 "$(status api/files -H "Host: $host")"
done
for host in evil.example "evil.example:$port" "127.0.0.1.evil.example"; do
    check "host $host refused" 421 "$(status api/files -H "Host: $host")"
    check "host $host refused a folder page" 421 "$(status files/ -H "Host: $host")"
done
check "phrase 421" "HTTP/1.1 421 Misdirected Request" \
    "$(raw "GET /files/hello%20world.txt HTTP/1.1\r\nHost: rebound.example\r\n\r\n" | head -n1 | tr -d '\r')"
check "upload to a foreign host refused" 421 "$(status files/rebound.txt -T "$work/hello.txt" \
    -H 'Host: rebound.example')"
[ ! -e "$share/rebound.txt" ] && pass "no file from a foreign host" || fail "rebound.txt stored"
check "websocket for a foreign host" "HTTP/1.1 421 Misdirected Request" \
    "$(upgrade "$port" /ws "Host: rebound.example")"
check "websocket from the own page" "HTTP/1.1 101 Switching Protocols" \
    "$(upgrade "$port" /ws "Origin: http://127.0.0.1:$port")"
check "websocket from another page" "HTTP/1.1 403 Forbidden" \
    "$(upgrade "$port" /ws "Origin: http://evil.example")"
check "websocket from another port" "HTTP/1.1 403 Forbidden" \
    "$(upgrade "$port" /ws "Origin: http://127.0.0.1:1")"
check "websocket from another scheme" "HTTP/1.1 403 Forbidden" \
    "$(upgrade "$port" /ws "Origin: https://127.0.0.1:$port")"
check "websocket from a null origin" "HTTP/1.1 403 Forbidden" "$(upgrade "$port" /ws "Origin: null")"
mkdir "$work/hosts"
launch hosts "$work/hosts" --port 0 --quiet --allow-host Share.Example --allow-host other.example
check "allowed host" 200 "$(curl -sS -o /dev/null -w '%{http_code}' -H 'Host: share.example:8080' \
    "${launchedurl}api/files")"
check "second allowed host" 200 "$(curl -sS -o /dev/null -w '%{http_code}' -H 'Host: OTHER.example' \
    "${launchedurl}api/files")"
check "not allowed host" 421 "$(curl -sS -o /dev/null -w '%{http_code}' -H 'Host: third.example' \
    "${launchedurl}api/files")"
kill -0 "$server" && pass "server still running" || fail "server died"

# SIGTERM stops gracefully: a running download finishes, no new connection is taken, and the
# server exits with 0.
mkdir "$work/stopping"
head -c 8388608 /dev/urandom >"$work/stopping/large.bin"
launch stopping "$work/stopping" --port 0
stopurl=$launchedurl
curl -sS --max-time 20 --limit-rate 4M -o "$work/stopped.bin" "${stopurl}files/large.bin" &
download=$!
for _ in $(seq 50); do
    [ -s "$work/stopped.bin" ] && break
    sleep 0.1
done
kill -TERM "$launched"
for _ in $(seq 20); do
    grep -q "^fileshare: stopping" "$work/stopping.log" && break
    sleep 0.1
done
if curl -sS -o /dev/null --max-time 5 "${stopurl}api/files" 2>/dev/null; then
    fail "a new connection was served while stopping"
else
    pass "no new connection while stopping"
fi
wait "$download" && pass "download during SIGTERM completed" || fail "download cut by SIGTERM"
check "download during SIGTERM equal" "$(sha256sum <"$work/stopping/large.bin")" \
    "$(sha256sum <"$work/stopped.bin")"
# The grace time is 5 s; a server still there after 8 s did not stop.
for _ in $(seq 80); do
    kill -0 "$launched" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$launched" 2>/dev/null; then
    fail "server still running 8 s after SIGTERM"
    kill -KILL "$launched"
fi
rc=0
wait "$launched" || rc=$?
check "exit status after SIGTERM" 0 "$rc"

# HTTPS: the same share over TLS with a certificate from a CA made for this run; the change
# feed upgrades as wss on the same port, and plain HTTP gets no answer there.
tests/browser/make-certs.sh "$work/certs"
export CA=$work/certs/ca.pem
mkdir "$work/tls"
launch tls "$work/tls" --port 0 --max-upload 1M --tls-cert "$work/certs/server.pem" \
    --tls-key "$work/certs/server.key"
tlsurl=$launchedurl
tlspid=$launched
tlsport=${tlsurl##*:}
tlsport=${tlsport%/}
check "https start line" "https://127.0.0.1:$tlsport/" "$tlsurl"
tcurl() { curl -sS --max-time 10 --cacert "$CA" "$@"; }
check "https upload" 201 "$(tcurl -o /dev/null -w '%{http_code}' -T "$work/random.bin" \
    "${tlsurl}files/random.bin")"
check "https download equal" "$(sha256sum <"$work/random.bin")" \
    "$(tcurl "${tlsurl}files/random.bin" | sha256sum)"
check "https chunked upload" 201 "$(cat "$work/hello.txt" | tcurl -o /dev/null \
    -w '%{http_code}' -T - "${tlsurl}files/piped.txt")"
check "https chunked upload stored" "$(cat "$work/hello.txt")" "$(cat "$work/tls/piped.txt")"
check "https listing" "piped.txt random.bin" "$(tcurl "${tlsurl}api/files" \
    | python3 -c 'import json,sys; print(" ".join(f["name"] for f in json.load(sys.stdin)["files"]))')"
check "https head length" "Content-Length: 300000" \
    "$(tcurl -I "${tlsurl}files/random.bin" | grep -i '^content-length' | tr -d '\r')"
tcurl -v -o /dev/null -H 'Expect: 100-continue' -w '%{http_code}' -T "$work/big.bin" \
    "${tlsurl}files/big.bin" >"$work/code" 2>"$work/expect-log" || true
check "https upload over the limit" 413 "$(cat "$work/code")"
grep -q "100 Continue" "$work/expect-log" && fail "https: 100 Continue before the 413" \
    || pass "https: no 100 Continue before the 413"
tcurl -v -o "$work/kept-1" "${tlsurl}files/random.bin" -o "$work/kept-2" \
    "${tlsurl}files/piped.txt" 2>"$work/kept-log"
check "https connected once" 1 "$(grep -c '^\* Connected to' "$work/kept-log")"
check "https kept download" "$(cat "$work/hello.txt")" "$(cat "$work/kept-2")"
check "https delete" 200 "$(tcurl -o /dev/null -w '%{http_code}' -X DELETE \
    "${tlsurl}files/piped.txt")"
check "wss on /ws" "HTTP/1.1 101 Switching Protocols" "$(upgrade "tls:$tlsport" /ws)"
check "wss elsewhere" "HTTP/1.1 404 Not Found" "$(upgrade "tls:$tlsport" /elsewhere)"
if curl -sS -o /dev/null --max-time 3 "http://127.0.0.1:$tlsport/api/files" 2>/dev/null; then
    fail "plain HTTP answered on the HTTPS port"
else
    pass "no plain HTTP on the HTTPS port"
fi
tcurl -o /dev/null "${tlsurl}api/files" && pass "https still serving after plain HTTP" \
    || fail "https stopped after plain HTTP"

# --auth-file: every path wants the login, /ws and /api included, and an upload without it is
# refused from its head (no 100 Continue, no file). The login never reaches the log, not even
# the library's full trace, which this server writes.
password='s3cret-Pa55'
printf 'alice:%s\n' "$password" >"$work/login"
mkdir "$work/auth"
launch auth "$work/auth" --port 0 --auth-file "$work/login" --verbose
authurl=$launchedurl
authport=${authurl##*:}
authport=${authport%/}
acurl() { curl -sS --max-time 10 -o "$work/body" -w '%{http_code}' "$@"; }
for target in "" api/files files/ files/none nowhere; do
    check "no login: /$target" 401 "$(acurl "$authurl$target")"
    check "login: /$target" "$(case $target in "" | api/files | files/) echo 200 ;; *) echo 404 ;; esac)" \
        "$(acurl -u "alice:$password" "$authurl$target")"
done
check "login challenge" 'WWW-Authenticate: Basic realm="fileshare", charset="UTF-8"' \
    "$(curl -sS -o /dev/null -D - "${authurl}api/files" | grep -i '^www-authenticate' | tr -d '\r')"
check "wrong password" 401 "$(acurl -u "alice:${password}x" "${authurl}api/files")"
check "wrong user" 401 "$(acurl -u "bob:$password" "${authurl}api/files")"
check "password prefix" 401 "$(acurl -u "alice:${password%?}" "${authurl}api/files")"
check "head without login" 401 "$(acurl -I "${authurl}files/none")"
check "delete without login" 401 "$(acurl -X DELETE "${authurl}files/none")"
curl -sS -v -o /dev/null -w '%{http_code}' --max-time 10 -H 'Expect: 100-continue' \
    -T "$work/random.bin" "${authurl}files/sneaky.bin" >"$work/code" 2>"$work/expect-log" || true
check "upload without login" 401 "$(cat "$work/code")"
grep -q "100 Continue" "$work/expect-log" && fail "100 Continue before the 401" \
    || pass "no 100 Continue before the 401"
[ ! -e "$work/auth/sneaky.bin" ] && pass "no file without login" || fail "upload stored without login"
check "upload with login" 201 "$(acurl -u "alice:$password" -T "$work/hello.txt" \
    "${authurl}files/hello.txt")"
check "websocket without login" "HTTP/1.1 401 Unauthorized" "$(upgrade "$authport" /ws)"
check "websocket with wrong login" "HTTP/1.1 401 Unauthorized" "$(upgrade "$authport" /ws \
    "Authorization: Basic $(printf 'alice:nope' | base64)")"
check "websocket with login" "HTTP/1.1 101 Switching Protocols" "$(upgrade "$authport" /ws \
    "Authorization: Basic $(printf 'alice:%s' "$password" | base64)")"
grep -q -e "$password" -e "$(printf 'alice:%s' "$password" | base64)" "$work/auth.log" \
    && fail "the login reached the log" || pass "the login never reaches the log"
grep -q "^DEBUG vesk::HttpRequest : " "$work/auth.log" && pass "--verbose writes the trace" \
    || fail "no trace with --verbose"
# The login from the environment, for scripts and services.
mkdir "$work/env-auth"
FILESHARE_AUTH="carol:$password" launch envauth "$work/env-auth" --port 0 --quiet
check "login from the environment: without" 401 "$(acurl "${launchedurl}api/files")"
check "login from the environment: with" 200 "$(acurl -u "carol:$password" "${launchedurl}api/files")"
if "$bin" "$work/env-auth" --port 0 --auth "alice:" >/dev/null 2>"$work/bad-auth"; then
    fail "an empty password was accepted"
else
    grep -q "user:password" "$work/bad-auth" && pass "empty password refused" \
        || fail "no reason for the refused login: $(cat "$work/bad-auth")"
fi

# --read-only: the listing and downloads, every write refused with 403 and nothing changed.
mkdir "$work/ro"
cp "$work/hello.txt" "$work/ro/hello.txt"
mkdir "$work/ro/folder"
cp "$work/hello.txt" "$work/ro/folder/hello.txt"
launch ro "$work/ro" --port 0 --quiet --read-only
rourl=$launchedurl
check "read-only download" "$(cat "$work/hello.txt")" "$(curl -sS --max-time 10 "${rourl}files/hello.txt")"
check "read-only listing flag" True \
    "$(curl -sS "${rourl}api/files" | python3 -c 'import json,sys; print(json.load(sys.stdin)["readOnly"])')"
check "listing flag when writable" False \
    "$(curl -sS "${url}api/files" | python3 -c 'import json,sys; print(json.load(sys.stdin)["readOnly"])')"
check "read-only put" 403 "$(acurl -T "$work/random.bin" "${rourl}files/new.bin")"
check "read-only replace" 403 "$(acurl -T "$work/random.bin" "${rourl}files/hello.txt")"
check "read-only delete" 403 "$(acurl -X DELETE "${rourl}files/hello.txt")"
check "read-only post" 403 "$(acurl -X POST -d x "${rourl}files/hello.txt")"
# Its page offers no upload form, also to a browser without the script; a writable one does.
formtag() { curl -sS --max-time 10 "$1" | grep -c '<form class="card" id="upload-form"' || true; }
check "read-only page has no upload form" 0 "$(formtag "$rourl")"
check "writable page has the upload form" 1 "$(formtag "$url")"
w3m -dump -O UTF-8 "$rourl" >"$work/w3m-ro"
grep -qF 'hello.txt' "$work/w3m-ro" && ! grep -qF 'Upload' "$work/w3m-ro" \
    && pass "w3m shows a read-only share without upload" || fail "w3m read-only: $(cat "$work/w3m-ro")"
check "read-only form" 403 "$(acurl -F "file=@$work/hello.txt" "${rourl}files/")"
check "read-only folder listing" "hello.txt" "$(curl -sS "${rourl}api/files?path=folder" \
    | python3 -c 'import json,sys; print(" ".join(f["name"] for f in json.load(sys.stdin)["files"]))')"
check "read-only folder page" 200 "$(acurl "${rourl}files/folder/")"
grep -q 'href="/files/folder/hello.txt"' "$work/body" && pass "read-only folder page links its file" \
    || fail "read-only folder page without the link of its file"
check "read-only mkcol" 403 "$(acurl -X MKCOL "${rourl}files/new/")"
check "read-only nested put" 403 "$(acurl -T "$work/hello.txt" "${rourl}files/new/er/x.txt")"
check "read-only delete folder" 403 "$(acurl -X DELETE "${rourl}files/folder/?recursive=1")"
check "read-only move" 403 "$(acurl -X MOVE -H 'Destination: /files/moved.txt' "${rourl}files/hello.txt")"
check "read-only move folder" 403 "$(acurl -X MOVE -H 'Destination: /files/moved' "${rourl}files/folder")"
check "read-only share unchanged" "folder hello.txt" "$(ls -A "$work/ro" | tr '\n' ' ' | sed 's/ $//')"
check "read-only folder unchanged" "hello.txt" "$(ls -A "$work/ro/folder")"
check "read-only file unchanged" "$(cat "$work/hello.txt")" "$(cat "$work/ro/hello.txt")"

# Pages without their script: the page of a folder lists every entry of /api/files as a link
# (names percent-encoded per path element, text escaped, hidden characters as their code), with
# breadcrumbs, so that wget mirrors a folder and a text browser shows it.
pages=$work/pages
mkdir -p "$pages/a/sub folder"
pagenames=('<b>&x.txt' 'h#a?b%c+d e.txt' 'żółw ☃.txt' '{{rows}}' $'bidi\u202etxt.exe' "quote\"'.txt")
for name in "${pagenames[@]}"; do
    head -c $((RANDOM % 5000 + 1)) /dev/urandom >"$pages/a/$name"
done
printf 'top\n' >"$pages/top.txt"
printf 'below\n' >"$pages/a/sub folder/below.txt"
launch pages "$pages" --port 0 --quiet
pageurl=$launchedurl
# pagelinks FOLDER: the problems of the page of FOLDER (decoded, "" for the share), or "ok".
pagelinks() {
    python3 - "$pageurl" "$1" <<'PY'
import html.parser, json, re, sys, urllib.parse, urllib.request
base, folder = sys.argv[1].rstrip("/"), sys.argv[2]
quote = lambda path: "/".join(urllib.parse.quote(e, safe="") for e in path.split("/"))
page = "/files/" + quote(folder) + "/" if folder else "/"
listing = json.load(urllib.request.urlopen(base + "/api/files?path=" + urllib.parse.quote(folder, safe="")))
shown = lambda name: re.sub("[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]",
                            lambda m: "\\u%04X" % ord(m.group()), name)

class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links, self.crumbs, self.tags, self.open, self.nav = [], [], set(), None, False
    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        attrs = dict(attrs)
        if tag == "nav" and attrs.get("id") == "crumbs":
            self.nav = True
        if tag == "a" and "href" in attrs:
            self.open = [attrs["href"], ""]
            (self.crumbs if self.nav else self.links).append(self.open)
    def handle_endtag(self, tag):
        if tag == "a":
            self.open = None
        if tag == "nav":
            self.nav = False
    def handle_data(self, data):
        if self.open is not None:
            self.open[1] += data

links = Links()
links.feed(urllib.request.urlopen(base + page).read().decode())
problems = []
for entry in listing["files"]:
    path = folder + "/" + entry["name"] if folder else entry["name"]
    href = "/files/" + quote(path) + ("/" if entry["type"] == "folder" else "")
    texts = [text for link, text in links.links if link == href]
    if shown(entry["name"]) not in texts:
        problems.append("no link %s with text %r, only %r" % (href, shown(entry["name"]), texts))
if "b" in links.tags:
    problems.append("a name became markup")
parts = folder.split("/") if folder else []
want = [["/", listing["directory"]]] + [["/files/" + quote("/".join(parts[:i + 1])) + "/", shown(part)]
                                        for i, part in enumerate(parts)]
if links.crumbs != want:
    problems.append("breadcrumbs %r, not %r" % (links.crumbs, want))
if len(listing["files"]) < 2:
    problems.append("a listing of %d entries proves little" % len(listing["files"]))
print("; ".join(problems) or "ok")
PY
}
check "links on the share's page" ok "$(pagelinks "")"
check "links on a folder's page" ok "$(pagelinks a)"
# A mirror of a folder's page holds exactly its files, byte for byte, and nothing from outside.
mkdir "$work/mirror"
(cd "$work/mirror" && timeout 30 wget -q -r -l1 -np -nH "${pageurl}files/a/") \
    || fail "wget -r: status $?"
filehashes() { (cd "$1" && find . -maxdepth 1 -type f "${@:2}" -exec sha256sum {} + | sort); }
check "wget mirrors the folder's files" "$(filehashes "$pages/a")" \
    "$(filehashes "$work/mirror/files/a" -not -name index.html)"
check "wget fetches nothing outside the folder" "" \
    "$(cd "$work/mirror" && find . -type f -not -path './files/a/*')"
w3m -dump -O UTF-8 "${pageurl}files/a/" >"$work/w3m-dump"
for name in '<b>&x.txt' 'h#a?b%c+d e.txt' 'żółw ☃.txt' 'bidi\u202Etxt.exe' 'sub folder'; do
    grep -qF -- "$name" "$work/w3m-dump" && pass "w3m shows $name" || fail "w3m shows no $name"
done
# A 200 MiB form streams to disk: the server's peak memory grows by far less than the body.
mkdir "$work/mem"
launch mem "$work/mem" --port 0 --quiet --max-upload 1G
hwm() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$launched/status"; }
idle=$(hwm)
truncate -s 200M "$work/mem-body.bin"
check "large form upload" 201 "$(curl -sS -o /dev/null -w '%{http_code}' --max-time 120 \
    -F "file=@$work/mem-body.bin" "${launchedurl}files/")"
grown=$(($(hwm) - idle))
[ "$grown" -lt 65536 ] && pass "large form: peak memory grew by $grown kB" \
    || fail "large form: peak memory grew by $grown kB, over 64 MiB"
cmp -s "$work/mem-body.bin" "$work/mem/mem-body.bin" && pass "large form upload equal" \
    || fail "large form upload differs"
rm -f "$work/mem-body.bin" "$work/mem/mem-body.bin"

# --- Uploads and the file system under a hostile local user or client ---
# A local user who can write in the share swaps an upload's folder for a link to somewhere else
# between the upload's head and its end, or creates the file meanwhile: the upload stores
# nothing through the link (403) and overwrites nothing (409). A FIFO in the share is never
# waited on.
mkdir "$work/swap-outside"
check "swapped folders and a file made meanwhile" "403 403 409 made meanwhile | outside: []" \
    "$(python3 - "$port" "$share" "$work/swap-outside" <<'PY'
import os, shutil, socket, sys, time
port, share, outside = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def temps():
    return [n for n in os.listdir(share) if n.startswith(".fileshare-upload-")]
def wait_for(predicate):
    for _ in range(100):
        if predicate():
            return
        time.sleep(0.05)
def answer(s):
    reply = b""
    while b"\r\n\r\n" not in reply:
        got = s.recv(65536)
        if not got:
            break
        reply += got
    s.close()
    return reply.split(b"\r\n")[0].split(b" ")[1].decode() if reply else "closed"
def upload(head, body, meanwhile):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    before = len(temps())
    s.sendall(head + body[:len(body) // 2])
    wait_for(lambda: len(temps()) > before)
    meanwhile()
    s.sendall(body[len(body) // 2:])
    return answer(s)
def swap():
    os.rename(f"{share}/swap/in", f"{share}/swap/moved")
    os.symlink(outside, f"{share}/swap/in")
results = []
data = b"x" * 200000
form = (b"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\n\r\n" + data
        + b"\r\n--b--\r\n")
for head, body in ((b"PUT /files/swap/in/x.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(data), data),
                   (b"POST /files/swap/in/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Content-Type: multipart/form-data; boundary=b\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(form), form)):
    os.makedirs(f"{share}/swap/in")
    results.append(upload(head, body, swap))
    os.unlink(f"{share}/swap/in")
    shutil.rmtree(f"{share}/swap")
def make():
    with open(f"{share}/appeared.txt", "w") as f:
        f.write("made meanwhile")
results.append(upload(b"PUT /files/appeared.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(data), data, make))
results.append(open(f"{share}/appeared.txt").read())
os.unlink(f"{share}/appeared.txt")
print(" ".join(results), "| outside:", sorted(os.listdir(outside)))
PY
)"
logged "^fileshare: /files/swap/in/x.txt refused: a link or a file took the place of a folder" \
    && pass "swapped folder logged" || fail "no log line for the swapped folder"
logged "^fileshare: POST /files/swap/in/ 403 " && pass "swapped form folder logged" \
    || fail "no log line for the form into a swapped folder"
mkfifo "$share/pipe.bin"
check "a FIFO in the share is not served, nor waited on" 404 \
    "$(timeout 10 curl -sS -o /dev/null -w '%{http_code}' --max-time 5 "${url}files/pipe.bin" || echo hung)"
rm "$share/pipe.bin"

# Descriptors: the server raises its soft limit to the hard one, and an unfinished form of 300
# files holds the file of its current part only.
limits=$(sed -n 's/^Max open files *\([0-9a-z]*\) *\([0-9a-z]*\) .*/\1 \2/p' "/proc/$server/limits")
check "soft descriptor limit raised to the hard one" "${limits#* }" "${limits% *}"
# Started with a low soft limit, it takes the hard one; under a low hard limit it serves only
# as many connections as fit, and says so.
mkdir "$work/fdlimit"
printf '#!/bin/sh\nulimit -Sn "$FDSOFT"; ulimit -Hn "$FDHARD"; exec "$REALBIN" "$@"\n' >"$work/fdlimit.sh"
chmod +x "$work/fdlimit.sh"
realbin=$bin
bin=$work/fdlimit.sh
hard=$(ulimit -Hn)
FDSOFT=256 FDHARD=$hard REALBIN=$realbin launch fdraised "$work/fdlimit" --port 0 --quiet
limits=$(sed -n 's/^Max open files *\([0-9a-z]*\) *\([0-9a-z]*\) .*/\1 \2/p' "/proc/$launched/limits")
check "a low soft limit raised to the hard one" "$hard $hard" "$limits"
check "no connections lowered under a high limit" 0 "$(grep -c 'lowered' "$work/fdraised.log" || true)"
FDSOFT=256 FDHARD=256 REALBIN=$realbin launch fdlow "$work/fdlimit" --port 0 --quiet
check "connections fitted to a low hard limit" \
    "fileshare: --max-connections lowered to 96 to fit the limit of 256 open files" \
    "$(grep lowered "$work/fdlow.log")"
bin=$realbin
mkdir "$share/fdform"
check "an unfinished form of 300 files holds few descriptors" "ok" "$(python3 - "$port" "$share" "$server" <<'PY'
import os, socket, sys, time
port, share, pid = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def fds():
    return len(os.listdir(f"/proc/{pid}/fd"))
def temps():
    return len([n for n in os.listdir(share) if n.startswith(".fileshare-upload-")])
body = b"".join(b"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f%d\"\r\n\r\n"
                b"part %d\r\n" % (i, i) for i in range(300))
body += b"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"last\"\r\n\r\nhalf"
before = fds()
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(b"POST /files/fdform/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
          b"boundary=b\r\nContent-Length: %d\r\n\r\n" % (len(body) + 100) + body)
for _ in range(100):
    if temps() == 301:
        break
    time.sleep(0.05)
grown = fds() - before
s.close()
# The connection, the folder and the part being written.
print("ok" if temps() == 301 and grown <= 4 else f"{temps()} temporary files, {grown} more descriptors")
PY
)"
check "nothing left of the unfinished form" "" "$(settled "" ls -A "$share/fdform")"
check "no temporary file left of the unfinished form" 0 \
    "$(settled 0 sh -c "ls -A '$share' | grep -c '^\.fileshare-upload-' || true")"
rmdir "$share/fdform"

# A recursive delete of 40,000 files runs in passes of the event loop: a request that comes once
# the delete is under way is answered while files remain, before the delete's own answer.
mkdir "$share/bigdel"
python3 -c 'import os, sys; [os.close(os.open(f"{sys.argv[1]}/f{i}", os.O_CREAT | os.O_WRONLY)) for i in range(40000)]' \
    "$share/bigdel"
check "a request answered during a big delete" "200 during the delete, then 200" \
    "$(python3 - "$port" "$share/bigdel" <<'PY'
import os, select, socket, sys, time
port, folder = int(sys.argv[1]), sys.argv[2]
def status(s):
    reply = b""
    while b"\r\n\r\n" not in reply:
        got = s.recv(65536)
        if not got:
            break
        reply += got
    return reply.split(b"\r\n")[0].split(b" ")[1].decode() if reply else "closed"
delete = socket.create_connection(("127.0.0.1", port), timeout=20)
delete.sendall(b"DELETE /files/bigdel/?recursive=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
for _ in range(400):
    if len(os.listdir(folder)) < 40000:
        break
    time.sleep(0.005)
other = socket.create_connection(("127.0.0.1", port), timeout=20)
other.sendall(b"GET /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
got = status(other)
left = len(os.listdir(folder)) if os.path.isdir(folder) else 0
answered = select.select([delete], [], [], 0)[0]
when = "during the delete" if left > 0 and not answered else f"after it ({left} left)"
print(f"{got} {when}, then {status(delete)}")
PY
)"
[ ! -e "$share/bigdel" ] && pass "the big delete removed it all" || fail "bigdel still there"

# A trickle is ended by the progress floor: 256 KiB per period of the stall timeout (2 s here),
# or the rest of the body; a fast upload passes. The reservation and the temporary file go at
# once, and the client hears 408 with its next byte.
mkdir "$work/trickle"
launch trickle "$work/trickle" --port 0 --quiet --stall-timeout 2
trickleport=${launchedurl##*:}
trickleport=${trickleport%/}
check "fast upload under a short stall timeout" 201 "$(curl -sS -o /dev/null -w '%{http_code}' \
    --max-time 10 -T "$work/random.bin" "${launchedurl}files/fast.bin")"
check "trickling uploads ended by the floor" "408 408" "$(python3 - "$trickleport" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
form = b"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"slow.txt\"\r\n\r\n"
results = []
for head in (b"PUT /files/slow.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n",
             b"POST /files/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
             b"boundary=b\r\nContent-Length: 1000\r\n\r\n" + form):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(head)
    s.settimeout(0.25)
    reply = b""
    # One byte every 250 ms, for at most 10 s.
    for _ in range(40):
        try:
            s.sendall(b"x")
            got = s.recv(65536)
            if not got:
                break
            reply += got
            if b"\r\n\r\n" in reply:
                break
        except socket.timeout:
            pass
        except OSError:
            break
    s.close()
    results.append(reply.split(b"\r\n")[0].split(b" ")[1].decode() if reply else "no answer")
print(" ".join(results))
PY
)"
check "nothing left of the trickles" "fast.bin" "$(settled fast.bin ls -A "$work/trickle")"
grep -q "^fileshare: /files/slow.bin too slow: " "$work/trickle.log" && pass "trickle logged" \
    || fail "no log line for the trickle"

# Uploads reserve their length: with --min-free leaving 2.5 MiB of a tmpfs of 8 MiB, two
# uploads of 1 MiB under way leave no room for a third (507 at its head), an aborted one gives
# its room back, and both running uploads complete. In a mount namespace of its own.
if unshare -m true 2>/dev/null; then
    reserved=$(unshare -m --propagation private bash -s "$bin" "$work" <<'SH'
bin=$1 work=$2
mkdir "$work/quota"
mount -t tmpfs -o size=8m tmpfs "$work/quota" 2>/dev/null || { echo "no tmpfs"; exit 0; }
"$bin" "$work/quota" --port 0 --quiet --min-free 5632K >"$work/quota.out" 2>"$work/quota.log" &
server=$!
for _ in $(seq 50); do
    grep -q "^fileshare: serving" "$work/quota.out" 2>/dev/null && break
    sleep 0.1
done
port=$(sed -n 's/^fileshare: serving .* at http:.*:\([0-9]*\)\/$/\1/p' "$work/quota.out")
python3 - "$port" "$work/quota" <<'PY'
import os, socket, sys, time
port, share = int(sys.argv[1]), sys.argv[2]
size = 1 << 20
def temps():
    return len([n for n in os.listdir(share) if n.startswith(".fileshare-upload-")])
def wait_for(count):
    for _ in range(100):
        if temps() == count:
            return
        time.sleep(0.05)
def start(name):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"PUT /files/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
              % (name, size) + b"x" * 100000)
    return s
def status(s):
    reply = b""
    while b"\r\n\r\n" not in reply:
        got = s.recv(65536)
        if not got:
            break
        reply += got
    s.close()
    return reply.split(b"\r\n")[0].split(b" ")[1].decode() if reply else "closed"
a = start(b"a.bin")
b = start(b"b.bin")
wait_for(2)
third = status(start(b"c.bin"))
b.close()
wait_for(1)
d = start(b"d.bin")
wait_for(2)
a.sendall(b"x" * (size - 100000))
d.sendall(b"x" * (size - 100000))
print(third, status(a), status(d), " ".join(sorted(os.listdir(share))))
PY
kill "$server"
wait "$server" 2>/dev/null
umount "$work/quota"
SH
)
    if [ "$reserved" = "no tmpfs" ]; then
        [ "${CI:-}" = true ] && fail "reservations: cannot mount a tmpfs" \
            || echo "skip reservations: cannot mount a tmpfs"
    else
        check "reservations: the third upload 507, the others stored" "507 201 201 a.bin d.bin" "$reserved"
    fi
else
    [ "${CI:-}" = true ] && fail "reservations: no mount namespace" \
        || echo "skip reservations: no mount namespace"
fi

# --- Names as curl, wget and w3m meet them ---
# curl -OJ saves the plain filename= as it comes (it cannot read a quote or a backslash there,
# so those and hidden characters come as "_"); wget prefers filename*, which holds the name
# exactly. Both save a UTF-8 name as it is, and an inline type names its file too.
names=$work/names
mkdir "$names"
launch names "$names" --port 0 --quiet
namesurl=$launchedurl
while IFS='|' read -r name curlname wgetname; do
    name=$(printf '%b' "$name")
    printf 'named\n' >"$names/$name"
    target=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$name")
    for client in curl wget; do
        rm -rf "$work/saved" && mkdir "$work/saved"
        if [ $client = curl ]; then
            (cd "$work/saved" && curl -sS -OJ --max-time 10 "${namesurl}files/$target") \
                || fail "curl -OJ $name: status $?"
            want=$curlname
        else
            (cd "$work/saved" && timeout 10 wget -q --content-disposition "${namesurl}files/$target") \
                || fail "wget $name: status $?"
            want=$wgetname
        fi
        want=$(printf '%b' "$want")
        check "$client saves $name as $want" "$want" "$(ls -A "$work/saved")"
        cmp -s "$names/$name" "$work/saved/$want" && pass "$client saves $name whole" \
            || fail "$client saves $name: content differs"
    done
    rm -f -- "$names"/*
done <<'TABLE'
café ünïcode.txt|café ünïcode.txt|café ünïcode.txt
café ünïcode.bin|café ünïcode.bin|café ünïcode.bin
say "hi".bin|say _hi_.bin|say "hi".bin
bidi\xe2\x80\xaetxt.exe|bidi_txt.exe|bidi\xe2\x80\xaetxt.exe
TABLE
check "a quote in a download's name" \
    "attachment; filename=\"say _hi_.bin\"; filename*=UTF-8''say%20%22hi%22.bin" \
    "$(printf x >"$names/say \"hi\".bin" && curl -sS -o /dev/null -D - --max-time 10 \
        "${namesurl}files/say%20%22hi%22.bin" | sed -n 's/^content-disposition: \(.*\)\r$/\1/Ip')"
rm "$names/say \"hi\".bin"

# A form's filename comes with a quote, CR and LF as %22, %0D and %0A (curl -F as browsers do);
# only those are decoded, and a CR or LF is a bad name that stores nothing.
printf 'form\n' >"$work/form-name.txt"
formname() { # formname FILENAME: the status of a form upload of FILENAME to the names share
    curl -sS -o "$work/body" -w '%{http_code}' --max-time 10 \
        -F "file=@$work/form-name.txt;filename=\"$1\"" "${namesurl}files/"
}
check "form with a quote in the filename" 201 "$(formname 'a\"b.txt')"
check "a quote in a form's filename is stored as it is" "a\"b.txt" "$(ls -A "$names")"
grep -qF '"name": "a\"b.txt"' "$work/body" && pass "the form's answer names a\"b.txt" \
    || fail "the form's answer: $(cat "$work/body")"
rm -f -- "$names"/*
check "form with %41 in the filename" 201 "$(formname '%41%2522.txt')"
check "other escapes in a form's filename stay" "%41%2522.txt" "$(ls -A "$names")"
rm -f -- "$names"/*
check "form with a line feed in the filename" 400 "$(formname "a"$'\n'"b.txt")"
check "form with a carriage return in the filename" 400 "$(formname "a"$'\r'"b.txt")"
check "a bad form name stores nothing" "" "$(ls -A "$names")"

# Without its script the page offers only what works without it: the listing, Download all
# and the plain upload form. w3m shows every element whatever its style says.
printf 'named\n' >"$names/README.md"
w3m -dump -O UTF-8 "$namesurl" >"$work/w3m-names"
for text in 'Choose files…' 'Choose a folder…' 'Drop files' 'Phone' 'Filter' 'New folder…' \
    'connecting…'; do
    grep -qF -- "$text" "$work/w3m-names" && fail "w3m shows $text" || pass "w3m shows no $text"
done
grep -qF 'README.md' "$work/w3m-names" && grep -qF 'Upload' "$work/w3m-names" \
    && pass "w3m shows the listing and the upload form" || fail "w3m: $(cat "$work/w3m-names")"
# The controls in the page's markup, and its form sent as a browser without script sends it.
python3 - "$namesurl" >"$work/controls" <<'PY'
import html.parser, sys, urllib.request
class Controls(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.found, self.form, self.open = [], None, None
    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "form" and attrs.get("method") == "post":
            self.form = attrs
        if tag == "input":
            self.found.append("input " + attrs.get("type", "text"))
        if tag in ("button", "select", "textarea"):
            self.open = [tag, ""]
    def handle_data(self, data):
        if self.open:
            self.open[1] += data
    def handle_endtag(self, tag):
        if self.open and tag == self.open[0]:
            self.found.append(" ".join(self.open).strip())
            self.open = None
page = Controls()
page.feed(urllib.request.urlopen(sys.argv[1]).read().decode())
print(", ".join(page.found))
print(page.form and page.form.get("enctype"), page.form and repr(page.form.get("action")))
PY
check "controls without the script" "button Download all, input file, button Upload
multipart/form-data ''" "$(cat "$work/controls")"
check "the page's form without the script" 303 "$(curl -sS -o /dev/null -w '%{http_code}' \
    --max-time 10 -H 'Accept: text/html' -F "file=@$work/form-name.txt" "$namesurl")"
cmp -s "$work/form-name.txt" "$names/form-name.txt" && pass "the page's form stores its file" \
    || fail "the page's form stored nothing"
# --- A configuration file (--config) ---
# Port, bind address, read-only, the upload limit and the directory from a file; the command
# line overrides one; an unknown key, a flag with a value that is no truth value, an option
# without its value and a missing file are refused before anything starts.
mkdir "$work/conf-share"
echo "from a file" >"$work/conf-share/kept.txt"
printf '%s\n' "# fileshare's options as keys" "port = 0" "bind = 127.0.0.1" "read-only = yes" \
    "max-upload = 1K" "" "directory = $work/conf-share" >"$work/fileshare.conf"
launch conf --config "$work/fileshare.conf"
check "config: the directory from the file" "from a file" \
    "$(curl -sS "${launchedurl}files/kept.txt")"
case $launchedurl in
http://127.0.0.1:*) pass "config: bound to the file's address" ;;
*) fail "config: bound to $launchedurl" ;;
esac
check "config: read-only from the file" 403 "$(curl -sS -o /dev/null -w '%{http_code}' \
    -T "$work/fileshare.conf" "${launchedurl}files/new.txt")"
kill -TERM "$launched"
wait "$launched" 2>/dev/null || true
# Without read-only: the file's 1K refuses 4 KiB, and --max-upload on the command line wins.
sed -i '/^read-only/d' "$work/fileshare.conf"
head -c 4096 /dev/urandom >"$work/conf-4k.bin"
launch conf2 --config "$work/fileshare.conf"
check "config: the file's max-upload" 413 "$(curl -sS -o /dev/null -w '%{http_code}' \
    -T "$work/conf-4k.bin" "${launchedurl}files/4k.bin")"
kill -TERM "$launched"
wait "$launched" 2>/dev/null || true
launch conf3 --config "$work/fileshare.conf" --max-upload 1M
check "config: the command line wins" 201 "$(curl -sS -o /dev/null -w '%{http_code}' \
    -T "$work/conf-4k.bin" "${launchedurl}files/4k.bin")"
cmp -s "$work/conf-4k.bin" "$work/conf-share/4k.bin" && pass "config: upload stored" \
    || fail "config: upload not stored"
kill -TERM "$launched"
wait "$launched" 2>/dev/null || true
# refused NAME LINE MESSAGE: a file holding LINE makes fileshare exit with 2 and say MESSAGE.
refused() {
    printf '%s\n' "port = 0" "$2" >"$work/bad.conf"
    local status=0
    timeout 10 "$bin" --config "$work/bad.conf" "$work/conf-share" >"$work/bad.out" \
        2>"$work/bad.log" || status=$?
    check "config: $1 exits with 2" 2 "$status"
    check "config: $1 says why" "fileshare: $work/bad.conf:2: $3" "$(cat "$work/bad.log")"
}
refused "an unknown key" "prot = 8080" "unknown key 'prot'"
refused "a flag with another value" "read-only = maybe" "read-only is true or false, not 'maybe'"
refused "an option without its value" "bind =" "bind needs a value"
refused "a nested configuration" "config = $work/bad.conf" "unknown key 'config'"
status=0
timeout 10 "$bin" --config "$work/no-such.conf" >/dev/null 2>"$work/bad.log" || status=$?
check "config: a missing file exits with 2" 2 "$status"
check "config: a missing file says so" "fileshare: cannot read $work/no-such.conf" \
    "$(cat "$work/bad.log")"
# Read bounded: 70,000 empty lines, from a file or from a pipe (whose size nobody knows), are
# no configuration.
head -c 70000 /dev/zero | tr '\0' '\n' >"$work/long.conf"
for conf in "$work/long.conf" pipe; do
    status=0
    if [ "$conf" = pipe ]; then
        timeout 10 "$bin" --config <(cat "$work/long.conf") --port 0 "$work/conf-share" \
            >/dev/null 2>"$work/bad.log" || status=$?
    else
        timeout 10 "$bin" --config "$conf" --port 0 "$work/conf-share" >/dev/null \
            2>"$work/bad.log" || status=$?
    fi
    check "config: 70,000 lines from a ${conf##*/} are refused" 2 "$status"
done
# ---- Security: hosts, other sites, guessed logins, listeners that stop reading ----

# Hosts: any letter case, the trailing dot of a fully qualified name, every loopback address on
# a loopback server; on all interfaces also the machine's name and NAME.local (multicast DNS).
for host in localhost. "LOCALHOST.:$port" 127.0.0.2 "127.1.2.3:$port" "[0:0:0:0:0:0:0:1]:$port"; do
    check "host $host" 200 "$(status api/files -H "Host: $host")"
done
for host in localhost.. evil.example. "$(hostname).local"; do
    check "host $host refused" 421 "$(status api/files -H "Host: $host")"
done
lanstatus() { curl -sS -o /dev/null -w '%{http_code}' --max-time 10 -H "Host: $1" "http://127.0.0.1:$lanport/api/files"; }
for host in "$(hostname)" "$(hostname)." "$(hostname).local" "$(hostname | tr a-z A-Z).LOCAL.:$lanport" \
    127.0.0.2 "[::1]:$lanport" "[::ffff:127.0.0.1]"; do
    check "all interfaces: host $host" 200 "$(lanstatus "$host")"
done
for host in evil.local "$(hostname).local.evil.example" "$(hostname).evil.example"; do
    check "all interfaces: host $host refused" 421 "$(lanstatus "$host")"
done
# Two Host fields are refused, spelled alike or in another letter case, whichever comes first;
# an absolute target's authority wins over Host (RFC 9112), so it is the one checked; a Host
# that is no host and port is malformed.
while IFS='|' read -r name want head; do
    check "raw: $name" "$want" "$(headanswer "$port" "$head" | cut -d' ' -f2)"
done <<EOF
second host field in lower case|400|GET /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: evil.example\r\n\r\n
foreign host field first|400|GET /api/files HTTP/1.1\r\nhost: evil.example\r\nHOST: 127.0.0.1\r\n\r\n
foreign host field first, spelled alike|400|GET /api/files HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1\r\n\r\n
absolute target elsewhere|421|GET http://evil.example/api/files HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n
absolute target with a port elsewhere|421|GET http://evil.example:$port/api/files HTTP/1.1\r\nHost: 127.0.0.1:$port\r\n\r\n
absolute target of the share|200|GET http://127.0.0.1:$port/api/files HTTP/1.1\r\nHost: evil.example\r\n\r\n
absolute target of the share, ipv6|200|GET http://[::1]:$port/api/files HTTP/1.1\r\nHost: evil.example\r\n\r\n
absolute upload elsewhere|421|PUT http://rebound.example/files/absolute.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx
bad port|400|GET /api/files HTTP/1.1\r\nHost: 127.0.0.1:80x\r\n\r\n
a port that runs on into a name|400|GET /api/files HTTP/1.1\r\nHost: 127.0.0.1:$port.evil.example\r\n\r\n
EOF
[ ! -e "$share/absolute.txt" ] && pass "no file from an absolute target elsewhere" \
    || fail "absolute.txt stored"
check "websocket for an absolute target elsewhere" 421 \
    "$(headanswer "$port" "GET http://evil.example/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" | cut -d' ' -f2)"
check "websocket with two host fields" "HTTP/1.1 400 Bad Request" \
    "$(upgrade "$port" /ws "Host: 127.0.0.1:$port" "host: evil.example")"

# Other sites: a request that changes something is refused (403) when its Origin is not exactly
# the share's scheme, host and port, or, without Origin, when Sec-Fetch-Site says another site;
# the share's own page and clients that are no browser go on. Reads stay open to all.
printf 'original\n' >"$share/victim.txt"
mkdir -p "$share/victim-dir"
while IFS='|' read -r name want header; do
    check "form post, $name" "$want" "$(status files/ -F "file=@$work/hello.txt;filename=victim.txt" \
        ${header:+-H "$header"})"
done <<EOF
another site|403|Origin: http://evil.example
an origin that starts like the share's|403|Origin: http://127.0.0.1:$port.evil.example
the share's host on another port|403|Origin: http://127.0.0.1:1
the share's host on another scheme|403|Origin: https://127.0.0.1:$port
a null origin|403|Origin: null
an origin with a path|403|Origin: http://127.0.0.1:$port/
a cross-site fetch without origin|403|Sec-Fetch-Site: cross-site
a same-site fetch without origin|403|Sec-Fetch-Site: same-site
EOF
check "victim unchanged by posts from other sites" original "$(cat "$share/victim.txt")"
for method in PUT DELETE MOVE MKCOL; do
    check "$method from another site" 403 "$(status files/victim-dir/new -X "$method" \
        -H 'Destination: /files/moved' -H 'Origin: http://evil.example' --data-binary x)"
done
check "delete of the victim from another site" 403 "$(status files/victim.txt -X DELETE \
    -H "Origin: http://127.0.0.1:$port.evil.example")"
check "folder left alone by other sites" "" "$(ls -A "$share/victim-dir" 2>&1)"
logged '^fileshare: POST /files/ from another site refused, Origin "http://evil.example"' \
    && pass "cross-site post logged" || fail "no log line for the cross-site post"
check "reads from another site" 200 "$(status files/victim.txt -H 'Origin: http://evil.example')"
while IFS='|' read -r name want header; do
    check "post from $name" "$want" "$(status files/victim-dir/ -F "file=@$work/hello.txt;filename=ok.txt" \
        ${header:+-H "$header"})"
done <<EOF
the share's page|201|Origin: http://127.0.0.1:$port
the share's page, other letter case|201|Origin: HTTP://127.0.0.1:$port
a typed address|201|Sec-Fetch-Site: none
the share's page without origin|201|Sec-Fetch-Site: same-origin
a client that is no browser|201|
EOF
check "put from the share's page by another of its names" 201 "$(status files/victim-dir/by-name.txt \
    -T "$work/hello.txt" -H "Host: localhost:$port" -H "Origin: http://localhost:$port")"
check "https: post from the share's page" 201 "$(tcurl -o /dev/null -w '%{http_code}' \
    -H "Origin: https://127.0.0.1:$tlsport" -T "$work/hello.txt" "${tlsurl}files/own-page.txt")"
check "https: post from the plain-http page" 403 "$(tcurl -o /dev/null -w '%{http_code}' \
    -H "Origin: http://127.0.0.1:$tlsport" -T "$work/hello.txt" "${tlsurl}files/plain-page.txt")"
check "with the login, from another site" 403 "$(acurl -u "alice:$password" -T "$work/hello.txt" \
    -H 'Origin: http://evil.example' "${authurl}files/cross.txt")"
[ ! -e "$work/auth/cross.txt" ] && pass "no file from another site with the login" \
    || fail "cross.txt stored with the login"
rm -rf "$share/victim.txt" "$share/victim-dir"

# Logins: a folder's zip wants one like everything else.
mkdir -p "$work/auth/dir"
printf 'zipped\n' >"$work/auth/dir/in.txt"
check "no login: folder zip" 401 "$(acurl "${authurl}files/dir/?zip")"
check "no login: share zip" 401 "$(acurl "${authurl}files/?zip")"
check "login: folder zip" 200 "$(acurl -u "alice:$password" "${authurl}files/dir/?zip")"

# Guessed logins: past ten wrong ones an address gets 429 with Retry-After for every login,
# right ones too, unchecked, and without a log line each; a right login from another address
# goes through at once, and one without credentials is still asked for them.
mkdir "$work/throttle"
launch throttle "$work/throttle" --port 0 --quiet --auth "dave:$password"
throttleport=${launchedurl##*:}
throttleport=${throttleport%/}
check "guesses slowed per address" ok "$(python3 - "$throttleport" "$password" <<'PY'
import base64, collections, http.client, sys
port, password = int(sys.argv[1]), sys.argv[2]
basic = lambda login: "Basic " + base64.b64encode(login.encode()).decode()
def ask(conn, login=None, target="/api/files"):
    conn.request("GET", target, headers={"Authorization": basic(login)} if login else {})
    response = conn.getresponse()
    response.read()
    return response
guesser = [http.client.HTTPConnection("127.0.0.1", port, timeout=5) for _ in range(4)]
statuses = collections.Counter()
for i in range(2000):
    response = ask(guesser[i % 4], f"dave:guess{i}")
    statuses[response.status] += 1
problems = []
if statuses[401] > 12 or statuses[429] < 1980:
    problems.append(f"guesses answered {dict(statuses)}")
retry = response.getheader("Retry-After") or ""
if not retry.isdigit() or not 1 <= int(retry) <= 60:
    problems.append("Retry-After " + retry)
if ask(guesser[0], "dave:" + password).status != 429:
    problems.append("the right login from the guessing address was looked at")
if ask(guesser[0]).status != 401:
    problems.append("no login challenge for the guessing address")
other = http.client.HTTPConnection("127.0.0.1", port, timeout=5, source_address=("127.0.0.2", 0))
if (status := ask(other, "dave:" + password).status) != 200:
    problems.append(f"the right login from another address got {status}")
if (status := ask(other, "dave:wrong").status) != 401:
    problems.append(f"a first wrong login from another address got {status}")
print("; ".join(problems) or "ok")
PY
)"
check "throttled websocket login" "HTTP/1.1 429 Too Many Requests" "$(upgrade "$throttleport" /ws \
    "Authorization: Basic $(printf 'dave:%s' "$password" | base64)")"
check "one log line for a burst of guesses" 1 \
    "$(grep -c '^fileshare: too many failed logins from 127.0.0.1' "$work/throttle.log")"
lines=$(wc -l <"$work/throttle.log")
[ "$lines" -le 20 ] && pass "2000 guesses logged in $lines lines" \
    || fail "2000 guesses logged in $lines lines"
# The table of addresses is bounded: once 4096 addresses have failed (three times each, so that
# none is full again for 18 s), the ones that come after share one budget, and the eleventh of
# them is slowed like a single guesser.
mkdir "$work/table"
launch table "$work/table" --port 0 --quiet --auth "dave:$password"
tableport=${launchedurl##*:}
check "addresses beyond the table share a budget" ok "$(python3 - "${tableport%/}" <<'PY'
import base64, http.client, sys, time
port = int(sys.argv[1])
wrong = {"Authorization": "Basic " + base64.b64encode(b"dave:x").decode()}
def guess(n, times):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5,
                                      source_address=(f"127.1.{n >> 8}.{n & 255}", 0))
    statuses = []
    for _ in range(times):
        conn.request("GET", "/api/files", headers=wrong)
        response = conn.getresponse()
        response.read()
        statuses.append(response.status)
    conn.close()
    return statuses[-1]
start = time.time()
firsts = [guess(n, 3) for n in range(1, 4097)]
after = [guess(n, 1) for n in range(4097, 4117)]
problems = []
if firsts.count(401) != len(firsts):
    problems.append(f"first guesses of {len(firsts)} addresses: {firsts.count(401)} got 401")
if after[:10] != [401] * 10 or set(after[10:]) != {429}:
    problems.append(f"beyond the table: {after} after {time.time() - start:.1f} s")
print("; ".join(problems) or "ok")
PY
)"

# Refused upgrades name the Host or Origin that decided, escaped: no escape sequence, line
# separator or bidi control of a client reaches the log. (The parser takes an escape character
# at the start of a value only.)
check "websocket with a terminal in its origin" "HTTP/1.1 403 Forbidden" \
    "$(upgrade "$port" /ws $'Origin: \x1b[2Jhttp://evil.example\xc2\x9b31m\xe2\x80\xae')"
check "websocket with a terminal in its host" "HTTP/1.1 421 Misdirected Request" \
    "$(upgrade "$port" /ws $'Host: \x1b]0;owned.example\xc2\x9b')"
logged '^fileshare: GET /ws 403 (websocket refused) Origin "\\x1b\[2Jhttp://evil.example\\x9b31m\\u202e"$' \
    && pass "refused origin logged escaped" || fail "refused origin not logged escaped"
logged '^fileshare: GET /ws 421 (websocket refused) Host "\\x1b]0;owned.example\\x9b"$' \
    && pass "refused host logged escaped" || fail "refused host not logged escaped"
check "no escape character in the log" 0 "$(grep -c $'\x1b' "$work/log")"

# Listeners that stop reading: one that floods pings and never reads the pongs, and one that
# never reads while changes pour in, are dropped once more than 1 MiB waits for them; the
# server's memory stays far below what was sent. A small receive buffer keeps the kernel from
# taking much of it.
# pingflood PORT PID [tls]: pings until the server ends the connection (at most 200 MiB or 30 s);
# prints "dropped" or "kept", and the server's growth in MiB.
pingflood() {
    python3 - "$@" <<'PY'
import base64, os, socket, ssl, sys, time
port, pid, tls = int(sys.argv[1]), sys.argv[2], len(sys.argv) > 3
rss = lambda: int(next(l for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:")).split()[1])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.settimeout(5)
s.connect(("127.0.0.1", port))
if tls:
    s = ssl.create_default_context(cafile=os.environ["CA"]).wrap_socket(s, server_hostname="127.0.0.1")
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
reply = b""
while b"\r\n\r\n" not in reply:
    reply += s.recv(1)
before = peak = rss()
ping = (b"\x89\xfd" + os.urandom(4) + b"p" * 125) * 1000
sent, end, state = 0, time.time() + 30, "kept"
try:
    while sent < 200 << 20 and time.time() < end:
        s.sendall(ping)
        sent += len(ping)
        peak = max(peak, rss())
except socket.timeout:
    state = "stalled"
except OSError:
    state = "dropped"
print(state, (peak - before) >> 10)
PY
}
read -r state grown <<<"$(pingflood "$port" "$server")"
check "ping flood dropped" dropped "$state"
[ "$grown" -lt 48 ] && pass "ping flood: server grew by $grown MiB" \
    || fail "ping flood: server grew by $grown MiB"
logged "^fileshare: /ws listener dropped, [0-9]* bytes unread" && pass "dropped listener logged" \
    || fail "no log line for the dropped listener"
read -r state grown <<<"$(pingflood "$tlsport" "$tlspid" tls)"
check "https: ping flood dropped" dropped "$state"
[ "$grown" -lt 48 ] && pass "https: ping flood: server grew by $grown MiB" \
    || fail "https: ping flood: server grew by $grown MiB"
# A listener that never reads while changes pour in: 32 deep folders make every message of the
# feed a refresh that names them all, about 120 KiB, ten a second. Under TLS what waits is
# mostly encrypted already, and counts all the same.
# stalledlistener PORT PID LOG [tls]: "ok", or what went wrong.
stalledlistener() {
    python3 - "$@" <<'PY'
import base64, http.client, os, socket, ssl, sys, time, urllib.parse
port, pid, log, tls = int(sys.argv[1]), sys.argv[2], sys.argv[3], len(sys.argv) > 4
rss = lambda: int(next(l for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:")).split()[1])
drops = lambda: open(log, errors="replace").read().count("/ws listener dropped")
context = ssl.create_default_context(cafile=os.environ["CA"]) if tls else None
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", port))
if tls:
    s = context.wrap_socket(s, server_hostname="127.0.0.1")
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
reply = b""
while b"\r\n\r\n" not in reply:
    reply += s.recv(1)
deep = "/".join(["d" * 240] * 15)
folders = [urllib.parse.quote(f"feed-{i:02d}/{deep}") for i in range(32)]
conn = (http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context) if tls
        else http.client.HTTPConnection("127.0.0.1", port, timeout=10))
before, dropped = rss(), drops()
peak, rounds, end = before, 0, time.time() + 40
while drops() == dropped and time.time() < end:
    for folder in folders:
        conn.request("PUT", f"/files/{folder}/x.txt", body=b"x")
        conn.getresponse().read()
    rounds += 1
    peak = max(peak, rss())
problems = []
if drops() == dropped:
    problems.append(f"not dropped after {rounds} rounds of changes")
if peak - before > 48 << 10:
    problems.append(f"server grew by {(peak - before) >> 10} MiB")
for i in range(32):
    conn.request("DELETE", f"/files/feed-{i:02d}/?recursive=1")
    conn.getresponse().read()
print("; ".join(problems) or "ok")
PY
}
check "listener that stops reading dropped" ok "$(stalledlistener "$port" "$server" "$work/log")"
check "https: listener that stops reading dropped" ok \
    "$(stalledlistener "$tlsport" "$tlspid" "$work/tls.log" tls)"
check "feed still serves after the floods" "HTTP/1.1 101 Switching Protocols" "$(upgrade "$port" /ws)"

# --- Folder archives: walks that leave the loop free, the limit on running archives, readers of
# a pipe, and a file swapped for a named pipe. ---
# A folder of 20,000 files is walked a part per pass: requests on another connection are
# answered one after another while the archive's head is still to come.
mkdir -p "$work/walk/many"
python3 -c 'import os, sys
for i in range(20000):
    open(os.path.join(sys.argv[1], "f%05d" % i), "w").close()' "$work/walk/many"
echo small >"$work/walk/small.txt"
launch walk "$work/walk" --port 0 --quiet
check "others answered during a walk" "ok" "$(python3 - "${launchedurl##*:}" <<'PY'
import selectors, socket, sys, time
port = int(sys.argv[1].rstrip("/"))
archive = socket.create_connection(("127.0.0.1", port), timeout=30)
archive.sendall(b"HEAD /files/many/?zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
other = socket.create_connection(("127.0.0.1", port), timeout=30)
waiting = selectors.DefaultSelector()
waiting.register(archive, selectors.EVENT_READ)
answered = 0
deadline = time.monotonic() + 30
# Bounded in count and time; the archive's head ends the loop.
while answered < 5000 and time.monotonic() < deadline:
    other.sendall(b"GET /files/small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    reply = b""
    while not reply.endswith(b"small\n"):
        got = other.recv(4096)
        if not got:
            sys.exit("closed")
        reply += got
    if waiting.select(timeout=0):
        break
    answered += 1
head = archive.recv(4096)
print("ok" if head.startswith(b"HTTP/1.1 200") and answered >= 5
      else "%d answers before the archive's head %r" % (answered, head[:40]))
PY
)"
# Four archives at once and no more: a client that reads nothing keeps its archive running;
# a fifth is told to come back, and each one that ends makes room.
mkdir -p "$work/cap/sub"
truncate -s 256M "$work/cap/sub/zeros.bin"
launch cap "$work/cap" --port 0 --quiet
capport=${launchedurl##*:}
capport=${capport%/}
exec 5<>"/dev/tcp/127.0.0.1/$capport" 6<>"/dev/tcp/127.0.0.1/$capport" \
    7<>"/dev/tcp/127.0.0.1/$capport" 8<>"/dev/tcp/127.0.0.1/$capport"
for fd in 5 6 7 8; do
    printf 'GET /files/sub/?zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&$fd
done
for _ in $(seq 50); do
    [ "$(curl -sS -o /dev/null -w '%{http_code}' --max-time 10 "${launchedurl}files/?zip")" = 503 ] && break
    sleep 0.1
done
curl -sS -D "$work/cap-head" -o "$work/cap-body" --max-time 10 "${launchedurl}files/?zip" || true
check "fifth archive refused" "HTTP/1.1 503 Service Unavailable" "$(head -n1 "$work/cap-head" | tr -d '\r')"
check "fifth archive told when to retry" "Retry-After: 10" \
    "$(grep -i '^retry-after' "$work/cap-head" | tr -d '\r')"
check "other requests go on meanwhile" 200 \
    "$(curl -sS -o /dev/null -w '%{http_code}' --max-time 10 "${launchedurl}api/files")"
grep -q "^fileshare: /files/ refused: 4 archives running" "$work/cap.log" \
    && pass "refused archive logged" || fail "no log line for the refused archive"
exec 5<&- 6<&- 7<&- 8<&-
for _ in $(seq 50); do
    [ "$(curl -sS -I -o /dev/null -w '%{http_code}' --max-time 10 "${launchedurl}files/?zip")" = 200 ] \
        && break
    sleep 0.1
done
check "archives again once others ended" 200 \
    "$(curl -sS -I -o /dev/null -w '%{http_code}' --max-time 10 "${launchedurl}files/?zip")"
# Readers of a pipe take CRC and sizes from the local headers.
mkdir -p "$work/piped/sub"
head -c 1000000 /dev/urandom >"$work/piped/a.bin"
printf 'inner\n' >"$work/piped/sub/b.txt"
launch piped "$work/piped" --port 0 --quiet
check "bsdtar -tv from a pipe lists sizes" "1000000 a.bin|0 sub/|6 sub/b.txt" \
    "$(curl -sS --max-time 20 "${launchedurl}files/?zip" | LC_ALL=C.UTF-8 bsdtar -tvf - 2>/dev/null \
        | awk '{print $5, $9}' | paste -sd '|')"
check "funzip from a pipe" "$(sha256sum <"$work/piped/a.bin")" \
    "$(curl -sS --max-time 20 "${launchedurl}files/?zip" | funzip 2>/dev/null | sha256sum)"
# A folder's layout is kept while its folders' times stand still; a file whose size changed in
# place cuts the next archive short, and the one after it is walked afresh, whole.
mkdir -p "$work/kept/sub"
head -c 100000 /dev/urandom >"$work/kept/sub/grows.bin"
touch -d '1 hour ago' "$work/kept/sub" "$work/kept"
launch kept "$work/kept" --port 0 --quiet
curl -sS --max-time 20 -o "$work/kept-1.zip" "${launchedurl}files/?zip"
unzip -tqq "$work/kept-1.zip" && pass "kept folder archived" || fail "kept folder archive broken"
head -c 100000 /dev/urandom >>"$work/kept/sub/grows.bin"
curl -sS --max-time 20 -o "$work/kept-2.zip" "${launchedurl}files/?zip" 2>/dev/null || true
check "stale layout cuts the archive" "short" \
    "$([ "$(stat -c %s "$work/kept-2.zip")" -lt "$(stat -c %s "$work/kept-1.zip")" ] && echo short)"
curl -sS --max-time 20 -o "$work/kept-3.zip" "${launchedurl}files/?zip"
unzip -tqq "$work/kept-3.zip" && pass "walked afresh after a cut" || fail "archive after a cut broken"
check "fresh archive has the grown file" "200000" \
    "$(python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).getinfo("sub/grows.bin").file_size)' \
        "$work/kept-3.zip" 2>&1)"
# A file swapped for a named pipe while its folder's archive streams: the archive is cut and
# logged, and the server goes on serving.
mkdir -p "$work/fifo"
head -c 33554432 /dev/urandom >"$work/fifo/a.bin"
printf 'later\n' >"$work/fifo/b.txt"
launch fifo "$work/fifo" --port 0 --quiet
check "zip cut at a named pipe" "short" "$(python3 - "${launchedurl##*:}" "$work/fifo/b.txt" <<'PY'
import os, socket, sys
port = int(sys.argv[1].rstrip("/"))
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(b"GET /files/?zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
data = s.recv(65536)
head = data.partition(b"\r\n\r\n")[0]
length = int(next(l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")).split(b":")[1])
# The server is still on a.bin, held back by this reader.
os.remove(sys.argv[2])
os.mkfifo(sys.argv[2])
body = len(data) - len(head) - 4
while True:
    got = s.recv(1 << 20)
    if not got:
        break
    body += len(got)
print("short" if body < length else f"whole {body} of {length}")
PY
)"
check "served after the named pipe" 200 \
    "$(curl -sS -o /dev/null -w '%{http_code}' --max-time 5 "${launchedurl}files/a.bin")"
for _ in $(seq 20); do
    grep -q "cut short: b.txt is no longer a regular file" "$work/fifo.log" && break
    sleep 0.1
done
grep -q "^fileshare: /files/ cut short: b.txt is no longer a regular file" "$work/fifo.log" \
    && pass "named pipe logged" || fail "no log line for the named pipe: $(cat "$work/fifo.log")"
# Chunk framing the server cannot take is refused with a status and a body, then the
# connection closes: a chunk line of 20 KB (extensions) as too large, a missing CRLF after a
# chunk's data as bad input.
before=$(listing)
framing() {
    python3 - "$port" "$1" <<'PY'
import socket, sys
body = {"long-extension": b"5;x=" + b"a" * 20000 + b"\r\nhello\r\n0\r\n\r\n",
        "no-crlf": b"3\r\nabcXY5\r\nhello\r\n0\r\n\r\n"}[sys.argv[2]]
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"PUT /files/framing.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          b"Transfer-Encoding: chunked\r\n\r\n" + body)
reply = b""
try:
    while True:
        got = s.recv(65536)
        if not got:
            break
        reply += got
except socket.timeout:
    print("no close")
head, _, rest = reply.partition(b"\r\n\r\n")
print(head.split(b"\r\n")[0].decode(), b"error" in rest)
PY
}
check "20 KB chunk extension" "HTTP/1.1 413 Content Too Large True" "$(framing long-extension)"
check "no CRLF after chunk data" "HTTP/1.1 400 Bad Request True" "$(framing no-crlf)"
check "nothing left after bad framing" "$before" "$(settled "$before" listing)"

if [ "$failures" -ne 0 ]; then
    echo "curl test: $failures failure(s); server log:" >&2
    cat "$work/log" >&2
    exit 1
fi
echo "curl test: all passed"
