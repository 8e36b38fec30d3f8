#!/usr/bin/env bash
# Drives fileshare --webdav as WebDAV clients do: a table of statuses with curl (OPTIONS,
# PROPFIND, PROPPATCH, MKCOL, PUT, DELETE, COPY, MOVE, the page's own rules beside them), bad
# input (malformed XML, entity declarations, bodies past the bound, 10,000 properties,
# destinations elsewhere, with "..", an encoded slash or inside their source, a fragment),
# a folder that cannot be deleted whole, properties across a restart and with MOVE, COPY and
# DELETE, the reserve of --min-free, the live feed, a PROPFIND of 100,000 entries in bounded
# memory while others are served, MOVE during a download and an upload, then litmus (every
# suite, as a user runs it), rclone's webdav backend, a scripted cadaver session and a davfs2
# mount where the machine allows one.
# Usage: tests/browser/dav-test.sh [path/to/fileshare]
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${1:-${BUILD_DIR:-build}/examples/fileshare/fileshare}
[ -x "$bin" ] || { echo "no fileshare binary at $bin" >&2; exit 1; }

work=$(mktemp -d)
server=""
cleanup() {
    for pid in $server; do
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

# start ARGS...: (re)starts the server on the share with --webdav and ARGS; sets url and port.
start() {
    if [ -n "$server" ]; then
        kill -TERM "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    "$bin" "$share" --webdav "$@" >"$work/out" 2>"$work/log" &
    server=$!
    url=$(served_url "$work/out" "$work/log")
    port=${url##*:}
    port=${port%/}
}
start --port 0 --max-upload 200M

# dav METHOD TARGET [CURL ARGS...]: the status of a request; the body lands in $work/body and
# the head in $work/head.
dav() {
    local method=$1 target=$2
    shift 2
    curl -sS -o "$work/body" -D "$work/head" -w '%{http_code}' --max-time 30 -X "$method" \
        "$@" "${url}files/$target"
}
header() { sed -n "s/^$1: \\(.*\\)\\r$/\\1/Ip" "$work/head"; }
propfind0() { # propfind0 TARGET PROPS: a Depth 0 PROPFIND of the named properties
    dav PROPFIND "$1" -H "Depth: 0" --data-binary \
        "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:prop>$2</D:prop></D:propfind>"
}
proppatch() { # proppatch TARGET INSTRUCTIONS
    dav PROPPATCH "$1" --data-binary \
        "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">$2</D:propertyupdate>"
}
# raw REQUEST: the status line of the answer to the bytes of REQUEST on a new connection.
raw() {
    python3 - "$port" "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(sys.argv[2].encode().decode("unicode_escape").encode("latin-1"))
print(s.recv(65536).split(b"\r\n", 1)[0].decode())
PY
}

# --- The methods and their statuses ---

echo "hello" >"$share/hello.txt"
mkdir -p "$share/full/inner" "$share/frag"
echo "x" >"$share/full/inner/x.txt"
echo "secret" >"$share/.hidden"
ln -s /etc "$share/link-dir"

check "options on a folder" 200 "$(dav OPTIONS '')"
check "options: DAV" "1, 2" "$(header DAV)"
check "options: MS-Author-Via" "DAV" "$(header MS-Author-Via)"
check "options: Allow" "OPTIONS, GET, HEAD, POST, DELETE, MOVE, COPY, PROPFIND, PROPPATCH, LOCK, UNLOCK" \
    "$(header Allow)"
check "options on a file" 200 "$(dav OPTIONS hello.txt)"
check "options on a file: Allow" "OPTIONS, GET, HEAD, PUT, DELETE, MOVE, COPY, PROPFIND, PROPPATCH, LOCK, UNLOCK" \
    "$(header Allow)"
check "options at the root" "200 1, 2" "$(curl -sS -o /dev/null -D "$work/head" -w '%{http_code}' \
    -X OPTIONS "$url") $(header DAV)"
check "propfind at the root" 207 "$(curl -sS -o "$work/body" -w '%{http_code}' -X PROPFIND \
    -H 'Depth: 1' "$url")"
check "propfind at the root: itself and /files/" "<D:href>/</D:href> <D:href>/files/</D:href>" \
    "$(grep -o '<D:href>[^<]*</D:href>' "$work/body" | tr '\n' ' ' | sed 's/ $//')"

check "propfind depth 1" 207 "$(dav PROPFIND '' -H 'Depth: 1')"
check "propfind depth 1: shared entries only" "/files/ /files/frag/ /files/full/ /files/hello.txt" \
    "$(grep -o '<D:href>[^<]*</D:href>' "$work/body" | sed 's/<[^>]*>//g' | sort | tr '\n' ' ' | sed 's/ $//')"
check "propfind: the ETag GET sends" \
    "$(curl -sS -o /dev/null -D - "${url}files/hello.txt" | sed -n 's/^ETag: \(.*\)\r$/\1/p')" \
    "$(propfind0 hello.txt '<D:getetag/>' >/dev/null; sed -n 's/.*<D:getetag>\([^<]*\)<.*/\1/p' "$work/body" | sed 's/&quot;/"/g')"
check "propfind: the Last-Modified GET sends" \
    "$(curl -sS -o /dev/null -D - "${url}files/hello.txt" | sed -n 's/^Last-Modified: \(.*\)\r$/\1/p')" \
    "$(propfind0 hello.txt '<D:getlastmodified/>' >/dev/null; sed -n 's/.*<D:getlastmodified>\([^<]*\)<.*/\1/p' "$work/body")"
check "propfind: creationdate in RFC 3339" "1" \
    "$(propfind0 hello.txt '<D:creationdate/>' >/dev/null
       grep -cE '<D:creationdate>[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z<' "$work/body")"
check "propfind: length and type" "6 $(curl -sS -o /dev/null -D - "${url}files/hello.txt" \
    | sed -n 's/^Content-Type: \(.*\)\r$/\1/p')" \
    "$(propfind0 hello.txt '<D:getcontentlength/><D:getcontenttype/>' >/dev/null
       sed -n 's/.*<D:getcontentlength>\([0-9]*\)<.*<D:getcontenttype>\([^<]*\)<.*/\1 \2/p' "$work/body")"
check "propfind: quota of a collection" "2" \
    "$(propfind0 '' '<D:quota-available-bytes/><D:quota-used-bytes/>' >/dev/null
       grep -o '<D:quota-[a-z]*-bytes>[0-9][0-9]*<' "$work/body" | wc -l)"
check "propfind: a missing property is 404" "1" \
    "$(propfind0 hello.txt '<Z:none/>' >/dev/null; grep -c '404 Not Found' "$work/body")"
check "propfind propname" 207 "$(dav PROPFIND hello.txt -H 'Depth: 0' --data-binary \
    '<D:propfind xmlns:D="DAV:"><D:propname/></D:propfind>')"
check "propname names without values" "1" "$(grep -c '<D:getcontentlength/>' "$work/body")"

while IFS='|' read -r name code method target args; do
    [ -n "$name" ] || continue
    args=${args//URL/${url%/}}
    eval "set -- ${args//PORT/$port}"
    check "$name" "$code" "$(dav "$method" "$target" "$@")"
done <<'EOF'
propfind with no Depth (infinity)|403|PROPFIND||
propfind depth infinity|403|PROPFIND||-H 'Depth: infinity'
propfind depth 2|400|PROPFIND||-H 'Depth: 2'
propfind of a missing file|404|PROPFIND|nothing.txt|-H 'Depth: 0'
propfind of a hidden file|404|PROPFIND|.hidden|-H 'Depth: 0'
propfind through a link|404|PROPFIND|link-dir/|-H 'Depth: 0'
propfind of a file as a folder|404|PROPFIND|hello.txt/|-H 'Depth: 0'
propfind of malformed XML|400|PROPFIND||-H 'Depth: 0' --data-binary '<D:propfind xmlns:D="DAV:"><D:prop>'
propfind of another document|400|PROPFIND||-H 'Depth: 0' --data-binary '<D:other xmlns:D="DAV:"/>'
propfind with an empty prefix|400|PROPFIND||-H 'Depth: 0' --data-binary '<D:propfind xmlns:D="DAV:"><D:prop><x:a xmlns:x=""/></D:prop></D:propfind>'
entity bomb|400|PROPFIND||-H 'Depth: 0' --data-binary '<?xml version="1.0"?><!DOCTYPE b [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]><D:propfind xmlns:D="DAV:"><D:prop><D:x>&c;</D:x></D:prop></D:propfind>'
external entity|400|PROPFIND||-H 'Depth: 0' --data-binary '<?xml version="1.0"?><!DOCTYPE d [<!ENTITY e SYSTEM "file:///etc/passwd">]><D:propfind xmlns:D="DAV:"><D:prop><D:x>&e;</D:x></D:prop></D:propfind>'
mkcol|201|MKCOL|made/|
mkcol again|405|MKCOL|made/|
mkcol over a file|405|MKCOL|hello.txt|
mkcol without a parent|409|MKCOL|none/made/|
mkcol below a file|409|MKCOL|hello.txt/made/|
mkcol with a body|415|MKCOL|withbody/|--data-binary '<x/>'
mkcol of a hidden name|400|MKCOL|.made/|
put without a parent|409|PUT|none/x.txt|--data-binary x
put onto a folder|405|PUT|made|--data-binary x
put of a part of a file|400|PUT|hello.txt|--data-binary XY -H 'Content-Range: bytes 0-1/6'
put of a part from the page|400|PUT|hello.txt|--data-binary XY -H 'Content-Range: bytes 0-1/6' -H "Origin: http://127.0.0.1:PORT"
put from the page makes the folders|201|PUT|page/a/x.txt|--data-binary x -H "Origin: http://127.0.0.1:PORT"
mkcol from the page makes the folders|201|MKCOL|page/b/c/|-H "Origin: http://127.0.0.1:PORT"
mkcol from the page on an existing folder|409|MKCOL|page/|-H "Origin: http://127.0.0.1:PORT"
delete of a full folder from the page|409|DELETE|page/|-H "Origin: http://127.0.0.1:PORT"
delete of a full folder|204|DELETE|page/|
delete of a missing folder|404|DELETE|page/|
delete with depth 0|400|DELETE|full/|-H 'Depth: 0'
delete the share itself|403|DELETE||
delete of a hidden file|400|DELETE|.hidden|
copy a file|201|COPY|hello.txt|-H "Destination: URL/files/copy.txt"
copy onto a file, overwrite|204|COPY|hello.txt|-H "Destination: URL/files/copy.txt"
copy onto a file, no overwrite|412|COPY|hello.txt|-H "Destination: URL/files/copy.txt" -H 'Overwrite: F'
copy with a bad Overwrite|400|COPY|hello.txt|-H "Destination: URL/files/copy.txt" -H 'Overwrite: maybe'
copy onto itself|403|COPY|hello.txt|-H "Destination: URL/files/hello.txt"
copy a folder onto itself|403|COPY|full/|-H "Destination: URL/files/full/"
copy a folder into itself|409|COPY|full/|-H "Destination: URL/files/full/inner/again/"
copy without a destination parent|409|COPY|hello.txt|-H "Destination: URL/files/none/copy.txt"
copy to another host|502|COPY|hello.txt|-H "Destination: http://other.example/files/copy2.txt"
copy to another port|502|COPY|hello.txt|-H "Destination: http://127.0.0.1:1/files/copy2.txt"
copy to another scheme|502|COPY|hello.txt|-H "Destination: https://127.0.0.1:PORT/files/copy2.txt"
copy with ..|400|COPY|hello.txt|-H "Destination: URL/files/full/../../copy2.txt"
copy with an encoded ..|400|COPY|hello.txt|-H "Destination: URL/files/%2e%2e/copy2.txt"
copy with an encoded slash|400|COPY|hello.txt|-H "Destination: URL/files/full%2Fcopy2.txt"
copy to a hidden name|400|COPY|hello.txt|-H "Destination: URL/files/.copy2.txt"
copy outside the files|403|COPY|hello.txt|-H "Destination: URL/copy2.txt"
copy onto the share|403|COPY|hello.txt|-H "Destination: URL/files/"
copy through a link|409|COPY|hello.txt|-H "Destination: URL/files/link-dir/copy2.txt"
copy a missing file|404|COPY|nothing.txt|-H "Destination: URL/files/copy2.txt"
copy a folder shallow|201|COPY|full/|-H "Destination: URL/files/shallow/" -H 'Depth: 0'
copy a folder with depth 1|400|COPY|full/|-H "Destination: URL/files/deep/" -H 'Depth: 1'
copy a folder|201|COPY|full/|-H "Destination: URL/files/deep/"
move a file|201|MOVE|copy.txt|-H "Destination: URL/files/moved.txt"
move onto a file, no overwrite|412|MOVE|moved.txt|-H "Destination: URL/files/hello.txt" -H 'Overwrite: F'
move onto a folder, overwrite|204|MOVE|moved.txt|-H "Destination: URL/files/made/"
move a folder into itself|409|MOVE|deep/|-H "Destination: URL/files/deep/inner/deep/"
move a folder onto its own parent|409|MOVE|deep/inner/|-H "Destination: URL/files/deep/"
move a folder with depth 0|400|MOVE|deep/|-H "Destination: URL/files/deep2/" -H 'Depth: 0'
move a folder|201|MOVE|deep/|-H "Destination: URL/files/deep2/"
move from the page onto a file|409|MOVE|shallow|-H "Destination: /files/hello.txt" -H "Origin: http://127.0.0.1:PORT"
EOF
check "copy took the contents" "x" "$(cat "$share/deep2/inner/x.txt" 2>/dev/null)"
check "a refused part left the file whole" "hello" "$(cat "$share/hello.txt")"
check "a shallow copy leaves the members" "yes" "$([ -d "$share/shallow" ] && [ -z "$(ls -A "$share/shallow")" ] && echo yes || echo no)"
check "overwrite replaced the folder" "yes" "$([ -f "$share/made" ] && echo yes || echo no)"
check "the source of a move is gone" "no" "$([ -e "$share/deep" ] && echo yes || echo no)"

# A folder that cannot go whole: 207 naming it, and what could not go stays. An immutable file
# resists even root.
mkdir -p "$share/part/sub"
echo "kept" >"$share/part/sub/kept.txt"
echo "gone" >"$share/part/gone.txt"
if chattr +i "$share/part/sub/kept.txt" 2>/dev/null; then
    check "delete of a folder in part" 207 "$(dav DELETE part/)"
    check "delete in part: the folder named" "1" "$(grep -c '<D:href>/files/part/</D:href>' "$work/body")"
    check "delete in part: what could go went" "kept.txt" "$(ls -A "$share/part/sub")"
    chattr -i "$share/part/sub/kept.txt"
    check "delete of the rest" 204 "$(dav DELETE part/)"
else
    echo "note: chattr +i is not allowed here: the partial delete is not tried"
fi

# A fragment is never part of the target: the folder before it stays.
check "delete with a fragment" "HTTP/1.1 400 Bad Request" \
    "$(raw 'DELETE /files/frag/#ment HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')"
check "get with a fragment" "HTTP/1.1 400 Bad Request" \
    "$(raw 'GET /files/hello.txt#x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')"
check "the folder before the fragment stays" "yes" "$([ -d "$share/frag" ] && echo yes || echo no)"

# --- Properties ---

check "proppatch" 207 "$(proppatch hello.txt \
    '<D:set><D:prop><Z:colour>blue</Z:colour><Z:rich><Z:a xmlns:Q="urn:q" Q:k="v">t</Z:a></Z:rich></D:prop></D:set>')"
check "proppatch: stored" "200" \
    "$(grep -o 'HTTP/1.1 [0-9]*' "$work/body" | cut -d' ' -f2 | sort -u | tr '\n' ' ' | sed 's/ $//')"
check "proppatch: value with its namespaces" "1" \
    "$(propfind0 hello.txt '<Z:rich/>' >/dev/null
       python3 - "$work/body" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
a = root.find(".//{urn:z}rich/{urn:z}a")
print(int(a is not None and a.text == "t" and a.get("{urn:q}k") == "v"))
PY
)"
check "proppatch of a live property fails it all" "424 403" \
    "$(proppatch hello.txt '<D:set><D:prop><Z:more>1</Z:more><D:getetag>x</D:getetag></D:prop></D:set>' >/dev/null
       grep -o 'HTTP/1.1 [0-9]*' "$work/body" | cut -d' ' -f2 | tr '\n' ' ' | sed 's/ $//')"
check "nothing of a failed proppatch is stored" "1" \
    "$(propfind0 hello.txt '<Z:more/>' >/dev/null; grep -c '404 Not Found' "$work/body")"
check "proppatch of a missing file" 404 "$(proppatch nothing.txt '<D:set><D:prop><Z:a>1</Z:a></D:prop></D:set>')"
check "proppatch of malformed XML" 400 "$(dav PROPPATCH hello.txt --data-binary '<D:propertyupdate xmlns:D="DAV:"><D:set>')"
python3 - "$work/many.xml" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write('<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z"><D:set><D:prop>')
    f.write("".join(f"<Z:p{i}>v</Z:p{i}>" for i in range(10000)))
    f.write("</D:prop></D:set></D:propertyupdate>")
PY
check "10,000 properties" 207 "$(dav PROPPATCH hello.txt --data-binary "@$work/many.xml")"
check "10,000 properties: refused for want of room" "507" \
    "$(grep -o 'HTTP/1.1 [0-9]*' "$work/body" | cut -d' ' -f2 | sort -u | tr '\n' ' ' | sed 's/ $//')"
check "10,000 properties: none stored" "1" \
    "$(propfind0 hello.txt '<Z:p0/>' >/dev/null; grep -c '404 Not Found' "$work/body")"
check "10,000 properties: the earlier ones kept" "blue" \
    "$(propfind0 hello.txt '<Z:colour/>' >/dev/null; sed -n 's/.*<n1:colour[^>]*>\([^<]*\)<.*/\1/p' "$work/body")"
check "a 100 MB proppatch" "HTTP/1.1 413 Content Too Large" \
    "$(raw 'PROPPATCH /files/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\n\r\n<D:propertyupdate')"

# Properties are the file's own: they move, copy and go with it, and outlive the server.
start --port "$port" --max-upload 200M
check "properties survive a restart" "blue" \
    "$(propfind0 hello.txt '<Z:colour/>' >/dev/null; sed -n 's/.*<n1:colour[^>]*>\([^<]*\)<.*/\1/p' "$work/body")"
dav COPY hello.txt -H "Destination: ${url}files/props-copy.txt" >/dev/null
check "properties go with COPY" "blue" \
    "$(propfind0 props-copy.txt '<Z:colour/>' >/dev/null; sed -n 's/.*<n1:colour[^>]*>\([^<]*\)<.*/\1/p' "$work/body")"
dav MOVE props-copy.txt -H "Destination: ${url}files/props-moved.txt" >/dev/null
check "properties go with MOVE" "blue" \
    "$(propfind0 props-moved.txt '<Z:colour/>' >/dev/null; sed -n 's/.*<n1:colour[^>]*>\([^<]*\)<.*/\1/p' "$work/body")"
proppatch full/ '<D:set><D:prop><Z:colour>red</Z:colour></D:prop></D:set>' >/dev/null
dav COPY full/ -H "Destination: ${url}files/full-copy/" >/dev/null
check "a folder's properties go with COPY" "red" \
    "$(propfind0 full-copy/ '<Z:colour/>' >/dev/null; sed -n 's/.*<n1:colour[^>]*>\([^<]*\)<.*/\1/p' "$work/body")"
dav DELETE props-moved.txt >/dev/null
dav PUT props-moved.txt --data-binary again >/dev/null
check "properties go with DELETE" "1" \
    "$(propfind0 props-moved.txt '<Z:colour/>' >/dev/null; grep -c '404 Not Found' "$work/body")"
check "proppatch remove" 207 "$(proppatch hello.txt '<D:remove><D:prop><Z:colour/></D:prop></D:remove>')"
check "removed" "1" "$(propfind0 hello.txt '<Z:colour/>' >/dev/null; grep -c '404 Not Found' "$work/body")"

# --- The live feed hears WebDAV's changes ---

check "the feed hears MKCOL, MOVE and DELETE" "created moved deleted" "$(python3 - "$port" <<'PY'
import base64, http.client, json, os, socket, sys, time
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port), timeout=5)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
buf = b""
while b"\r\n\r\n" not in buf:
    buf += s.recv(4096)
buf = buf.split(b"\r\n\r\n", 1)[1]
seen = []
for method, target, headers in [("MKCOL", "/files/feed/", {}),
                                ("MOVE", "/files/feed/", {"Destination": "/files/feed2/"}),
                                ("DELETE", "/files/feed2/", {})]:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    c.request(method, target, headers=headers)
    c.getresponse().read()
    deadline = time.time() + 5
    while time.time() < deadline:
        while len(buf) < 2 or len(buf) < 2 + (buf[1] & 0x7f):
            buf += s.recv(4096)
        n = buf[1] & 0x7f
        head = 2
        if n == 126:
            while len(buf) < 4:
                buf += s.recv(4096)
            n, head = int.from_bytes(buf[2:4], "big"), 4
        while len(buf) < head + n:
            buf += s.recv(4096)
        message = json.loads(buf[head:head + n])
        buf = buf[head + n:]
        change = message.get("change")
        if change in ("created", "moved", "deleted"):
            seen.append(change)
            break
print(" ".join(seen))
PY
)"

# --- A folder of 100,000 entries, in bounded memory ---

python3 - "$share/many" <<'PY'
import os, sys
os.makedirs(sys.argv[1])
for i in range(100000):
    open(os.path.join(sys.argv[1], "f%06d.txt" % i), "w").close()
PY
# The peak: what the answer held is given back to the system once it is sent.
rss() { sed -n 's/^VmHWM:[^0-9]*\([0-9]*\).*/\1/p' "/proc/$server/status"; }
before=$(rss)
check "propfind of 100,000 entries" "100001" "$(curl -sS --max-time 120 -X PROPFIND -H 'Depth: 1' \
    "${url}files/many/" | grep -o '<D:response>' | wc -l)"
after=$(rss)
# The answer is about 60 MB; the server holds a batch of it at a time. AddressSanitizer keeps
# freed memory aside, so a sanitized server's peak says nothing here.
if ldd "$bin" 2>/dev/null | grep -q libasan; then
    echo "note: a sanitized server: its memory is not measured"
elif [ $((after - before)) -lt 32768 ]; then
    pass "propfind of 100,000 entries grew the server by $(((after - before) / 1024)) MiB"
else
    fail "propfind of 100,000 entries grew the server by $(((after - before) / 1024)) MiB"
fi
# begun PATTERN: waits (at most 5 s) until a file PATTERN names has something in it: a
# transfer under way.
begun() {
    for _ in $(seq 50); do
        for file in $1; do
            [ -s "$file" ] && return 0
        done
        sleep 0.1
    done
}
# While a client reads that answer slowly, others are served at once.
curl -sS -o "$work/slow.xml" --max-time 60 --limit-rate 8M -X PROPFIND -H 'Depth: 1' \
    "${url}files/many/" &
slow=$!
begun "$work/slow.xml"
served=$(for _ in 1 2 3 4 5; do
    curl -sS -o /dev/null -w '%{http_code}:%{time_total}\n' --max-time 5 "${url}files/hello.txt"
done | awk -F: '$1 == 200 && $2 < 1 { n++ } END { print n + 0 }')
check "others served during a slow PROPFIND" 5 "$served"
check "the slow PROPFIND was still running" yes "$(kill -0 "$slow" 2>/dev/null && echo yes || echo no)"
wait "$slow" || true
check "removing them" 204 "$(dav DELETE many/)"

# A MOVE of a file being downloaded: the download goes on with the file it opened.
head -c 4000000 /dev/urandom >"$share/moving.bin"
want=$(sha256sum <"$share/moving.bin")
curl -sS -o "$work/moving.got" --max-time 30 --limit-rate 1M "${url}files/moving.bin" &
slow=$!
begun "$work/moving.got"
check "move during a download" 201 "$(dav MOVE moving.bin -H "Destination: ${url}files/moved.bin")"
wait "$slow" || true
check "the download got the whole file" "$want" "$(sha256sum <"$work/moving.got")"
check "the file moved whole" "$want" "$(sha256sum <"$share/moved.bin")"
# An upload whose file moves away meanwhile stores nothing over the moved file.
curl -sS -o /dev/null --max-time 30 --limit-rate 1M -T "$share/moved.bin" "${url}files/hello-up.bin" &
slow=$!
begun "$share/.fileshare-upload-*"
dav PUT hello-up.bin --data-binary first >/dev/null
check "move during an upload" 201 "$(dav MOVE hello-up.bin -H "Destination: ${url}files/hello-moved.bin")"
wait "$slow" || true
check "the upload overwrote nothing it did not see" "first" "$(cat "$share/hello-moved.bin")"

# --- Read-only and login ---

start --port "$port" --read-only
check "read-only: propfind" 207 "$(dav PROPFIND '' -H 'Depth: 0')"
check "read-only: options" 200 "$(dav OPTIONS '')"
check "read-only: put" 403 "$(dav PUT ro.txt --data-binary x)"
check "read-only: proppatch" 403 "$(proppatch hello.txt '<D:set><D:prop><Z:a>1</Z:a></D:prop></D:set>')"
# A copy keeps the disk's reserve as an upload does.
start --port "$port" --min-free 1000000G
check "copy past the reserve" 507 "$(dav COPY hello.txt -H "Destination: ${url}files/past.txt")"
check "copy of a folder past the reserve" 507 "$(dav COPY full/ -H "Destination: ${url}files/past/")"
start --port "$port" --auth alice:secret
check "login: propfind without it" 401 "$(dav PROPFIND '' -H 'Depth: 0')"
check "login: propfind with it" 207 "$(dav PROPFIND '' -H 'Depth: 0' -u alice:secret)"
start --port "$port" --max-upload 200M

# --- Real clients ---

# litmus, every suite in one run as a user starts it, without cleaning between them.
if have litmus; then
    mkdir -p "$work/litmus"
    (cd "$work/litmus" && timeout 300 litmus "${url}files/") >"$work/litmus.out" 2>&1 || true
    for suite in basic copymove props locks http; do
        check "litmus $suite" "0 failed" \
            "$(sed -n "s/^<- summary for \`$suite': of [0-9]* tests run: [0-9]* passed, \\([0-9]* failed\\).*/\\1/p" "$work/litmus.out")"
    done
    check "litmus: all 41 lock tests ran" "1" \
        "$(grep -c "^<- summary for \`locks': of 41 tests run: 41 passed" "$work/litmus.out" || true)"
    check "litmus: no warning" "0" "$(grep -c 'WARNING' "$work/litmus.out" || true)"
    [ "$failures" -eq 0 ] || cat "$work/litmus.out"
fi

if have rclone; then
    export RCLONE_CONFIG_DAV_TYPE=webdav RCLONE_CONFIG_DAV_URL="${url}files/" RCLONE_CONFIG_DAV_VENDOR=other
    rc() { timeout 120 rclone --config /dev/null -q --low-level-retries 1 --retries 1 "$@"; }
    tree=$work/tree
    mkdir -p "$tree/a/b" "$tree/c"
    head -c 3000000 /dev/urandom >"$tree/a/big.bin"
    head -c 1000 /dev/urandom >"$tree/a/b/small.bin"
    echo "é" >"$tree/c/nämé with space.txt"
    : >"$tree/c/empty.txt"
    check "rclone mkdir" 0 "$(rc mkdir dav:rc >/dev/null 2>&1; echo $?)"
    check "rclone copy of a tree" 0 "$(rc copy "$tree" dav:rc/tree 2>&1 >/dev/null; echo $?)"
    check "rclone lsf" "a/ a/b/ a/b/small.bin a/big.bin c/ c/empty.txt c/nämé with space.txt" \
        "$(rc lsf -R dav:rc/tree | sort | tr '\n' ' ' | sed 's/ $//')"
    # Without a hash in common, --download compares the contents themselves.
    check "rclone check" 0 "$(rc check --download "$tree" dav:rc/tree >/dev/null 2>&1; echo $?)"
    check "rclone copy back, identical" 0 \
        "$(rc copy dav:rc/tree "$work/back" >/dev/null 2>&1; diff -r "$tree" "$work/back" >&2; echo $?)"
    check "rclone moveto" 0 "$(rc moveto dav:rc/tree/a/big.bin dav:rc/tree/c/big.bin 2>&1 >/dev/null; echo $?)"
    check "rclone copyto" 0 "$(rc copyto dav:rc/tree/c/big.bin dav:rc/copy.bin 2>&1 >/dev/null; echo $?)"
    check "rclone moved and copied" "$(md5sum <"$tree/a/big.bin") $(md5sum <"$tree/a/big.bin")" \
        "$(md5sum <"$share/rc/tree/c/big.bin") $(md5sum <"$share/rc/copy.bin")"
    check "rclone purge" 0 "$(rc purge dav:rc >/dev/null 2>&1; echo $?)"
    check "rclone purge removed it" "no" "$([ -e "$share/rc" ] && echo yes || echo no)"
fi

if have cadaver; then
    printf 'cadaver file\n' >"$work/cf.txt"
    (cd "$work" && printf '%s\n' 'mkcol cad' 'cd cad' 'put cf.txt' 'get cf.txt got.txt' \
        'mkcol sub' 'move cf.txt sub/cf.txt' 'copy sub/cf.txt cf2.txt' 'propset cf2.txt colour green' \
        'propget cf2.txt colour' 'ls' 'quit' | timeout 60 cadaver "${url}files/") >"$work/cadaver.out" 2>&1 || true
    check "cadaver get" "cadaver file" "$(cat "$work/got.txt" 2>/dev/null)"
    check "cadaver mkcol, move, copy" "cadaver file cadaver file" \
        "$(cat "$share/cad/sub/cf.txt" "$share/cad/cf2.txt" 2>/dev/null | tr '\n' ' ' | sed 's/ $//')"
    check "cadaver propset and propget" "1" "$(grep -c 'Value of colour is: green' "$work/cadaver.out" || true)"
    check "cadaver: nothing failed" "0" "$(grep -ci 'failed' "$work/cadaver.out" || true)"
    [ "$failures" -eq 0 ] || cat "$work/cadaver.out"
fi

# davfs2 mounts the share where the machine lets it (FUSE and a mount namespace of its own, so
# that nothing stays mounted): a file read, one written, a folder made, all through the mount.
# Listing a mounted folder fails with EINVAL on some kernels whatever the server (Apache's
# mod_dav too), so the test names files instead. gio needs a desktop session's gvfs daemon.
if command -v mount.davfs >/dev/null && [ -w /dev/fuse ] && unshare -m true 2>/dev/null; then
    mkdir -p "$work/mnt"
    echo "from the share" >"$share/mounted.txt"
    mounted=$(timeout 60 unshare -m bash -c '
        printf "\n\n" | mount -t davfs -o uid=0,gid=0 "$1" "$2" >/dev/null 2>&1 || { echo "no mount"; exit 0; }
        cat "$2/mounted.txt"
        echo "written through the mount" >"$2/written.txt"
        mkdir "$2/made-by-mount"
        umount "$2"' _ "${url}files/" "$work/mnt" 2>&1 | grep -v "waiting for mount.davfs" || true)
    if [ "$mounted" = "no mount" ]; then
        echo "note: davfs2 could not mount here: the mount is not tried"
    else
        check "davfs2: a file read" "from the share" "$mounted"
        check "davfs2: a file written" "written through the mount" "$(cat "$share/written.txt" 2>/dev/null)"
        check "davfs2: a folder made" yes "$([ -d "$share/made-by-mount" ] && echo yes || echo no)"
    fi
else
    echo "note: no mount here (davfs2, a writable /dev/fuse or a mount namespace missing): davfs2 not tried"
fi
echo "note: gio needs a desktop session's gvfs daemon: not tried"

kill -TERM "$server"
wait "$server" || true
server=""
if [ "$failures" -ne 0 ]; then
    echo "dav test: $failures failed" >&2
    tail -n 40 "$work/log" >&2
    exit 1
fi
echo "dav test: all passed"
