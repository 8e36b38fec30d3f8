#!/usr/bin/env bash
# The Debian packages: builds them from a copy of the work tree with dpkg-buildpackage, runs
# lintian, installs them, builds a consumer against libvesk-dev, runs the fileshare service
# (under systemd if it is PID 1, otherwise its ExecStart under the unit's restrictions that can
# be applied without it), uploads and downloads through it, stops it with SIGTERM and purges
# the packages again. Needs root (apt-get, the service's user, mount namespaces).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD

scripts/deps.sh cmake g++ make pkg-config qt6-base-dev qt6-websockets-dev libhttp-parser-dev \
    libqrencode-dev libdeflate-dev debhelper dpkg-dev help2man lintian curl python3 util-linux adduser

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
work=$(mktemp -d)
service=""
created_user=""
cleanup() {
    if [ -n "$service" ]; then
        kill -KILL "$service" 2>/dev/null || true
        wait "$service" 2>/dev/null || true
    fi
    # Leave the machine as it was: the packages, and the user and share the test made.
    $sudo apt-get purge -y -qq fileshare libvesk-dev libvesk0 >/dev/null 2>&1 || true
    if [ -n "$created_user" ]; then
        $sudo rm -rf /var/lib/fileshare
        $sudo deluser --system --quiet fileshare >/dev/null 2>&1 || true
        $sudo delgroup --system --quiet fileshare >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1" >&2; failures=$((failures + 1)); }
check() { # check NAME EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected '${2:0:200}', got '${3:0:200}'"; fi
}

if dpkg-query -W -f='${Status}' fileshare 2>/dev/null | grep -q "install ok installed"; then
    echo "fileshare is installed already; this test installs and purges it" >&2
    exit 1
fi
getent passwd fileshare >/dev/null || created_user=yes

echo "-- build"
# From a copy of the tracked and new files, so that the build leaves the work tree as it was.
before=$(git status --porcelain)
mkdir "$work/src"
git ls-files -co --exclude-standard -z | tar -c --null -T - | tar -x -C "$work/src"
(cd "$work/src" && DEB_BUILD_OPTIONS="nocheck parallel=8" timeout 600 \
    dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) \
    || { tail -40 "$work/build.log" >&2; exit 1; }
check "the work tree is untouched" "$before" "$(git status --porcelain)"
debs=()
for name in libvesk0 libvesk-dev fileshare; do
    deb=$(ls "$work"/${name}_*.deb)
    [ -f "$deb" ] || { echo "no $name package" >&2; exit 1; }
    debs+=("$deb")
done
pass "built: $(cd "$work" && ls ./*.deb | tr '\n' ' ')"
check "libvesk0 holds the versioned library" "./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libvesk.so.0" \
    "$(dpkg-deb -c "${debs[0]}" | awk '{print $6}' | grep 'libvesk\.so\.0$')"

echo "-- lintian"
# Tags that remain are explained in debian/*.lintian-overrides.
lintian --fail-on error,warning --display-info --pedantic --show-overrides "$work"/libvesk_*.changes 2>&1 \
    | grep -v 'running with root privileges' | tee "$work/lintian.log" || true
if lintian --fail-on error,warning "$work"/libvesk_*.changes >/dev/null 2>&1; then
    pass "lintian: no error or warning"
else
    fail "lintian reports errors or warnings"
fi

echo "-- install"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${debs[@]}" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; exit 1; }
check "the service's user" "fileshare" "$(id -un fileshare)"
check "the login file: owner, group, mode" "root fileshare 640" \
    "$(stat -c '%U %G %a' /etc/fileshare/auth)"
check "the configuration is a conffile" "/etc/fileshare/fileshare.conf" \
    "$(dpkg-query -W -f='${Conffiles}' fileshare | awk '{print $1}')"
check "the manual page" "yes" "$(man -w fileshare >/dev/null 2>&1 && echo yes || echo no)"
check "pkg-config finds the library" "0.1.0" "$(pkg-config --modversion vesk)"
# tests/package against the installed files, by find_package(vesk) and by pkg-config.
if cmake -S tests/package -B "$work/consumer" >"$work/consumer.log" 2>&1 \
    && cmake --build "$work/consumer" -j8 >>"$work/consumer.log" 2>&1 \
    && ctest --test-dir "$work/consumer" --output-on-failure >>"$work/consumer.log" 2>&1; then
    pass "a consumer builds and runs against libvesk-dev"
else
    fail "a consumer against libvesk-dev"
    cat "$work/consumer.log" >&2
fi

echo "-- service"
unit=/lib/systemd/system/fileshare.service
# Every directive known to this systemd, the command and the manual page it names present.
# An unknown key is only a warning to it: the check wants no output at all.
if systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 && [ ! -s "$work/verify.log" ]; then
    pass "systemd-analyze verify: the unit is sound"
else
    fail "systemd-analyze verify: $(cat "$work/verify.log")"
fi
systemd-analyze security --offline=yes "$unit" 2>/dev/null | grep 'Overall exposure' || true
directive() { sed -n "s/^$1=//p" "$unit" | tail -1; }
# Port 0: a free port, printed on the start line; the machine may run other servers.
$sudo sed -i 's/^port = .*/port = 0/' /etc/fileshare/fileshare.conf
exec_start=$(directive ExecStart)
user=$(directive User)
rw_paths=$(directive ReadWritePaths)
check "ExecStart reads the configuration" "/usr/bin/fileshare --config /etc/fileshare/fileshare.conf" \
    "$exec_start"
# What the unit must say; the sandbox below applies what it says, so a directive taken out of
# the unit shows here and in the checks of its effect.
for line in User=fileshare Group=fileshare StateDirectory=fileshare ProtectSystem=strict \
    ReadWritePaths=/var/lib/fileshare PrivateTmp=yes NoNewPrivileges=yes ProtectHome=yes \
    CapabilityBoundingSet= KillSignal=SIGTERM; do
    check "the unit says $line" "$line" "${line%%=*}=$(directive "${line%%=*}")"
done
applied=()
missing=()
if [ "$(ps -p 1 -o comm=)" = "systemd" ]; then
    echo "systemd is PID 1: the unit runs as it is"
    $sudo systemctl start fileshare
    service=$(systemctl show -p MainPID --value fileshare)
    applied+=("every directive (systemd)")
    log() { journalctl -u fileshare --no-pager -o cat; }
else
    echo "PID 1 is $(ps -p 1 -o comm=), not systemd: ExecStart runs under what can be applied"
    # In a mount namespace of its own: a private /tmp and /var/tmp, an empty /home and /root,
    # and every mount read-only but /dev, /proc, /sys and the ReadWritePaths (bound onto
    # themselves first, so that they stay writable). Then the unit's user and group, no new
    # privileges and an empty capability bounding set, by setpriv; unshare and setpriv exec,
    # so the server keeps this shell's child's pid.
    cat >"$work/sandbox.sh" <<'EOF'
set -e
rw_paths=$1 private_tmp=$2 protect_home=$3 protect_system=$4
shift 4
mount --make-rprivate /
for path in $rw_paths; do mount --bind "$path" "$path"; done
if [ "$private_tmp" = yes ]; then
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t tmpfs -o mode=1777 tmpfs /var/tmp
fi
if [ "$protect_home" = yes ]; then
    for home in /home /root; do [ -d "$home" ] && mount -t tmpfs -o ro,mode=0755 tmpfs "$home"; done
fi
if [ "$protect_system" = strict ]; then
    awk '{print $5}' /proc/self/mountinfo | sort -u | while read -r point; do
        case $point in /dev | /dev/* | /proc | /proc/* | /sys | /sys/* | /tmp | /var/tmp | /home | /root) continue ;; esac
        keep=""
        for path in $rw_paths; do [ "$point" = "$path" ] && keep=yes; done
        [ -n "$keep" ] || mount -o remount,bind,ro "$point" 2>/dev/null \
            || echo "could not make $point read-only" >&2
    done
fi
exec "$@"
EOF
    privileges=(--reuid="$user" --regid="$(directive Group)" --init-groups)
    [ "$(directive NoNewPrivileges)" = yes ] && privileges+=(--no-new-privs)
    grep -qx 'CapabilityBoundingSet=' "$unit" && privileges+=(--bounding-set=-all --inh-caps=-all)
    # shellcheck disable=SC2086 # ExecStart is split into words as systemd does for this line.
    $sudo unshare --mount sh "$work/sandbox.sh" "$rw_paths" "$(directive PrivateTmp)" \
        "$(directive ProtectHome)" "$(directive ProtectSystem)" \
        setpriv "${privileges[@]}" $exec_start >"$work/out" 2>"$work/log" &
    service=$!
    log() { cat "$work/log"; }
fi
for _ in $(seq 100); do
    grep -q "^fileshare: serving" "$work/out" 2>/dev/null && break
    log | grep -q "^fileshare: serving" && break
    kill -0 "$service" 2>/dev/null || break
    sleep 0.1
done
url=$({ cat "$work/out" 2>/dev/null; log; } | sed -n 's/^fileshare: serving .* at \(http:.*\)$/\1/p' | tail -1)
[ -n "$url" ] || { echo "the service did not start:" >&2; log >&2; exit 1; }
pass "the service serves /var/lib/fileshare at $url"

if [ "$(ps -p 1 -o comm=)" != "systemd" ]; then
    status=/proc/$service/status
    check "User=$user" "$(id -u "$user")" "$(awk '/^Uid:/ {print $2}' "$status")"
    applied+=("User= Group= (setpriv)")
    check "NoNewPrivileges=yes" 1 "$(awk '/^NoNewPrivs:/ {print $2}' "$status")"
    [ "$(directive NoNewPrivileges)" = yes ] && applied+=("NoNewPrivileges= (setpriv --no-new-privs)")
    check "CapabilityBoundingSet= (empty)" 0000000000000000 "$(awk '/^CapBnd:/ {print $2}' "$status")"
    grep -qx 'CapabilityBoundingSet=' "$unit" && applied+=("CapabilityBoundingSet= (setpriv --bounding-set=-all)")
    mounts=/proc/$service/mountinfo
    check "PrivateTmp=yes: /tmp is its own" tmpfs "$(awk '$5 == "/tmp" {print $9}' "$mounts" | tail -1)"
    [ "$(directive PrivateTmp)" = yes ] && applied+=("PrivateTmp= (tmpfs on /tmp and /var/tmp)")
    check "ProtectSystem=strict: / is read-only" ro "$(awk '$5 == "/" {split($6, o, ","); print o[1]}' "$mounts" | tail -1)"
    check "ReadWritePaths=$rw_paths stays writable" rw \
        "$(awk -v p="$rw_paths" '$5 == p {split($6, o, ","); print o[1]}' "$mounts" | tail -1)"
    # In the service's view even root writes nothing outside the share.
    for probe in /usr/fileshare-probe /etc/fileshare/probe /var/fileshare-probe; do
        if $sudo nsenter -t "$service" -m touch "$probe" 2>"$work/probe.err"; then
            fail "the service's view lets $probe be written"
            $sudo rm -f "$probe"
        else
            check "read-only in the service's view: $probe" "Read-only file system" \
                "$(grep -o 'Read-only file system' "$work/probe.err")"
        fi
    done
    [ "$(directive ProtectSystem)" = strict ] \
        && applied+=("ProtectSystem=strict with ReadWritePaths= (read-only remounts)")
    [ "$(directive ProtectHome)" = yes ] && applied+=("ProtectHome= (empty tmpfs on /home and /root)")
    applied+=("StateDirectory= (made by the package's postinst)")
    for directive_name in PrivateDevices ProtectKernelTunables ProtectKernelModules ProtectKernelLogs \
        ProtectControlGroups ProtectClock ProtectHostname RestrictNamespaces RestrictRealtime \
        RestrictSUIDSGID LockPersonality RestrictAddressFamilies SystemCallArchitectures \
        SystemCallFilter ProtectProc PrivateMounts RemoveIPC; do
        grep -q "^$directive_name=" "$unit" && missing+=("$directive_name=")
    done
fi
echo "restrictions applied: ${applied[*]}"
[ ${#missing[@]} -eq 0 ] || echo "restrictions not applied (they need systemd): ${missing[*]}"

login=$($sudo cat /etc/fileshare/auth)
check "a request without the login" 401 "$(curl -sS -o /dev/null -w '%{http_code}' "${url}api/files")"
head -c 3000000 /dev/urandom >"$work/upload.bin"
check "an upload" 201 "$(curl -sS -o /dev/null -w '%{http_code}' -u "$login" \
    -T "$work/upload.bin" "${url}files/upload.bin")"
check "the upload is the service user's" "$user" "$(stat -c '%U' /var/lib/fileshare/upload.bin)"
curl -sS -u "$login" -o "$work/download.bin" "${url}files/upload.bin"
check "the download equals the upload" "$(sha256sum <"$work/upload.bin")" \
    "$(sha256sum <"$work/download.bin")"

echo "-- stop"
# A download under way when SIGTERM comes still ends whole: the stop is graceful.
curl -sS -u "$login" --limit-rate 1M -o "$work/slow.bin" "${url}files/upload.bin" &
slow=$!
for _ in $(seq 50); do
    [ -s "$work/slow.bin" ] && break
    sleep 0.1
done
$sudo kill -TERM "$service"
code=0
wait "$slow" || code=$?
check "a download under way finishes after SIGTERM" 0 "$code"
check "and is whole" "$(sha256sum <"$work/upload.bin")" "$(sha256sum <"$work/slow.bin")"
code=0
for _ in $(seq 100); do
    kill -0 "$service" 2>/dev/null || break
    sleep 0.1
done
wait "$service" 2>/dev/null || code=$?
service=""
check "the service exits with 0 on SIGTERM" 0 "$code"
log | grep -q "^fileshare: stopping" && pass "it logs its stop" || fail "no stop line in its log"

echo "-- purge"
$sudo rm -f /var/lib/fileshare/upload.bin
DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq fileshare libvesk-dev libvesk0 \
    >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; exit 1; }
check "the packages are gone" "" "$(dpkg-query -W -f='${Package} ${Status}\n' fileshare libvesk0 \
    libvesk-dev 2>/dev/null | grep ' installed$' || true)"
check "the configuration is gone" no "$([ -e /etc/fileshare ] && echo yes || echo no)"
check "an empty share is gone" no "$([ -e /var/lib/fileshare ] && echo yes || echo no)"

if [ "$failures" -ne 0 ]; then
    echo "package test: $failures failure(s)" >&2
    exit 1
fi
echo "package test: all passed"
