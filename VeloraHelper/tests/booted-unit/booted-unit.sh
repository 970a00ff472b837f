#!/usr/bin/env bash
# Boots a Debian 12 system under its own systemd (systemd-nspawn), installs the helper in it with the
# installation script as a user's installation does, and drives the unit exactly as that script
# writes it (no drop-in) through the signed test client as the allowed user: the status, proxy
# starts and stops with the GNOME and KDE stores, a TUN session with systemd-resolved and a local
# network whose name server logs what it is asked, the service's stop and restart with a core slow
# to end, kills of the helper, the GNOME store through the user's own session bus, and the unit's
# exposure as systemd-analyze rates it.
#   booted-unit.sh --client <program> --helper <program> --store-tool <program> --core <program>
#                  --install-script <file> --codesign <tool> --name-server <program>
#                  --endpoint <path> --run-root <path> --journal <path>
# The programs are the bundle's (the signed test client as the application, the stand-in core as the
# core); the paths after them are the installed system's.
# Prints "ok <check>" and "FAIL <check>: <what>" lines; exits 0 when every check passed, 1 when one
# failed, 77 (after "skip: <why>") where nspawn cannot boot here. The root file system is made once
# with debootstrap from this machine's own Debian source and kept in $VELORA_BOOTED_ROOT_CACHE
# (default /var/cache/velora-booted-unit), keyed on its packages; each boot writes only to memory.
# Everything it makes (the container, its cgroups, the local network, its temporary folder) ends with
# it, also when it is killed.
set -uo pipefail

usage() {
    sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
}
while (($#)); do
    (($# >= 2)) || usage
    case $1 in
        --client) client=$2 ;;
        --helper) helper=$2 ;;
        --store-tool) store_tool=$2 ;;
        --core) core=$2 ;;
        --install-script) install_script=$2 ;;
        --codesign) codesign=$2 ;;
        --name-server) name_server=$2 ;;
        --endpoint) endpoint=$2 ;;
        --run-root) run_root=$2 ;;
        --journal) journal=$2 ;;
        *) usage ;;
    esac
    shift 2
done
for required in client helper store_tool core install_script codesign name_server endpoint run_root journal; do
    [[ -n ${!required:-} ]] || usage
done

readonly label=com.tesmora.mac.vpnhelper
readonly unit=$label.service
readonly uid=4242
readonly user=tesmora
readonly lan_server=10.77.0.1
readonly address=10.77.0.2
readonly tunnel_dns=172.29.239.2
readonly mount=/opt/velora
readonly app=$mount/Velora.app
readonly cache=${VELORA_BOOTED_ROOT_CACHE:-/var/cache/velora-booted-unit}
# What the root holds beside the libraries of the programs: the init system and resolved, the buses
# (with a session bus for logged-in users), the user's GNOME proxy store, the tools the stand-in core
# and the checks run (the firewall's among them).
readonly base_packages=(systemd systemd-resolved dbus dbus-user-session libpam-systemd dconf-service
    dconf-gsettings-backend gsettings-desktop-schemas libglib2.0-bin iproute2 nftables)

skip() {
    echo "skip: $1"
    exit 77
}
failures=0
pass() { echo "ok $1"; }
fail() {
    echo "FAIL $1: $2"
    failures=$((failures + 1))
}
check() {  # check <name> <command...>: passes when the command succeeds; its status
    local name=$1 status=0
    shift
    "$@" || status=$?
    if ((status == 0)); then pass "$name"; else fail "$name" "${detail:-it did not hold}"; fi
    detail=
    return "$status"
}
detail=

# Polls `command` every 0.1 s until it succeeds or `seconds` pass.
within() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# --- what this machine must have --------------------------------------------------------------

[[ $(id -u) -eq 0 ]] || skip "booting a system with systemd-nspawn needs root"
[[ -c /dev/net/tun ]] || skip "no /dev/net/tun for the tunnel"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (Debian's systemd-container)"
command -v debootstrap >/dev/null || skip "no debootstrap"
[[ -d /sys/fs/cgroup/unified || $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]] ||
    skip "no unified cgroup hierarchy for the container's systemd"
# shellcheck disable=SC1091 # the system's own file
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ $suite == bookworm ]] || skip "the root is made from this machine's Debian 12 source, and this is no Debian 12"

# The machine's own Debian mirror: the first source of the release's suite (deb822 or one-line).
mirror() {
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ -f $file ]] || continue
        awk -v suite="$suite" '
            /^$/ { if (uris != "" && suites ~ "(^| )" suite "( |$)") { print uris; exit } uris = ""; suites = "" }
            /^URIs:/ { $1 = ""; split($0, all, " "); uris = all[1] }
            /^Suites:/ { $1 = ""; suites = $0 " " }
            END { if (uris != "" && suites ~ "(^| )" suite "( |$)") print uris }' "$file"
    done
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk -v suite="$suite" '$1 == "deb" { sub(/\[[^]]*\] */, ""); if ($3 == suite) print $2 }'
}
source_uri=$(mirror | head -n 1)
[[ -n $source_uri ]] || skip "no Debian source for $suite in /etc/apt"

# The packages of the libraries the bundle's programs load, as this machine has them.
library_packages() {
    local program library
    for program in "$client" "$helper" "$store_tool" "$core"; do
        ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }'
    done | sort -u | while read -r library; do
        library=$(readlink -f "$library")
        dpkg -S "$library" 2>/dev/null || dpkg -S "/usr$library" 2>/dev/null || dpkg -S "${library#/usr}" 2>/dev/null
    done | cut -d: -f1 | sort -u
}
mapfile -t packages < <({ printf '%s\n' "${base_packages[@]}"; library_packages; } | sort -u)

# --- the root file system, made once a package list ---------------------------------------------

key=$(printf '%s\n' "$source_uri" "$suite" minbase "${packages[@]}" | sha256sum | cut -c1-16)
root=$cache/$key
mkdir -p "$cache"
exec {cache_lock}>"$cache/lock"
flock -w 600 "$cache_lock" || skip "the root file system's cache stayed locked for 10 minutes"
# What a killed run was making is of no use.
for stale in "$cache"/.partial-* "$cache"/.debootstrap-*.log; do
    [[ -e $stale ]] && rm -rf "$stale"
done
if [[ ! -f $root/.complete ]]; then
    echo "making the root file system from $source_uri ($suite): ${packages[*]}"
    made=$SECONDS
    partial=$cache/.partial-$$
    rm -rf "$partial"
    include=$(IFS=,; echo "${packages[*]}")
    if ! timeout 600 debootstrap --variant=minbase --include="$include" "$suite" "$partial" "$source_uri" \
        >"$cache/.debootstrap-$$.log" 2>&1; then
        tail -n 20 "$cache/.debootstrap-$$.log"
        rm -rf "$partial" "$cache/.debootstrap-$$.log"
        skip "debootstrap could not make the root from $source_uri (its log's end above)"
    fi
    rm -f "$cache/.debootstrap-$$.log"
    # Only what the test uses starts at boot; the package cache is not kept.
    chroot "$partial" systemctl mask getty@.service console-getty.service systemd-networkd.service \
        apt-daily.timer apt-daily-upgrade.timer >/dev/null 2>&1
    chroot "$partial" apt-get clean
    touch "$partial/.complete"
    # A root of another package list is of no use any more.
    for old in "$cache"/*/; do
        [[ ${old%/} != "$root" ]] && rm -rf "${old%/}"
    done
    mv "$partial" "$root"
    echo "made the root file system in $((SECONDS - made)) s"
fi
# Boots share the root: each reads it under an overlay in memory.
flock -u "$cache_lock"
flock -s -w 600 "$cache_lock" || skip "the root file system's cache stayed locked for 10 minutes"

# --- the container, and everything that ends with it --------------------------------------------

remove_cgroup() {  # a container's cgroups, deepest first, once their processes are gone
    local tree=$1
    [[ -d $tree ]] || return 0
    within 10 bash -c "! find '$tree' -name cgroup.procs -exec cat {} + 2>/dev/null | grep -q ." || true
    find "$tree" -depth -type d -exec rmdir {} + 2>/dev/null
}

# The temporary folder and the cgroups are named after this process, so a later run finds what a
# killed one left (the kernel ended its processes with it) and removes it.
readonly run_name=velora-booted-unit-$$
for stale in /tmp/velora-booted-unit-* /sys/fs/cgroup/{unified,systemd,}/velora-booted-unit-*; do
    [[ -d $stale ]] || continue
    kill -0 "${stale##*-}" 2>/dev/null && continue
    if [[ $stale == /tmp/* ]]; then rm -rf "$stale"; else remove_cgroup "$stale"; fi
done
work=/tmp/$run_name
cgroups=()
for hierarchy in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd /sys/fs/cgroup; do
    # A host with v1 controllers keeps the unified hierarchy beside them; a pure v2 host has it at the top.
    [[ $hierarchy == /sys/fs/cgroup && -d /sys/fs/cgroup/unified ]] && continue
    [[ -f $hierarchy/cgroup.procs ]] && cgroups+=("$hierarchy/$run_name")
done
launcher=0
container=0
lan=0
client_pid=0

clean_up() {
    trap - EXIT INT TERM
    ((client_pid)) && kill -KILL "$client_pid" 2>/dev/null
    # Killing the container's init ends every process in it; the launcher then ends too.
    ((container)) && kill -KILL "$container" 2>/dev/null
    ((launcher)) && { within 20 bash -c "! kill -0 $launcher 2>/dev/null" || kill -KILL "$launcher" 2>/dev/null; }
    ((lan)) && kill -KILL "$lan" 2>/dev/null
    wait 2>/dev/null
    for tree in "${cgroups[@]}"; do remove_cgroup "$tree"; done
    rm -rf "$work"
}
trap clean_up EXIT
trap 'exit 1' INT TERM
rm -rf "$work"
mkdir -m 0700 "$work"

# The bundle as a user's download holds it, with the installation script and its signing tool.
contents=$work/bundle/Velora.app/Contents
mkdir -p "$contents/MacOS" "$contents/Library/Helpers" "$contents/Resources/VeloraClient_VeloraClient.bundle/Core"
install -m 0755 "$client" "$contents/MacOS/VeloraClient"
install -m 0755 "$helper" "$contents/Library/Helpers/VeloraHelper"
install -m 0755 "$store_tool" "$contents/Library/Helpers/VeloraProxyStore"
install -m 0755 "$core" "$contents/Resources/VeloraClient_VeloraClient.bundle/Core/sing-box"
install -m 0755 "$install_script" "$work/bundle/install-service.sh"
install -m 0755 "$codesign" "$work/bundle/codesign"

# The launcher is the first process of a PID namespace of its own, ended when this script ends: its
# end (by any signal) takes down every namespace below it, the container's among them. The
# container's systemd makes its cgroups below the launcher's (the unit it keeps).
for tree in "${cgroups[@]}"; do mkdir "$tree"; done
(
    for tree in "${cgroups[@]}"; do echo "$BASHPID" >"$tree/cgroup.procs"; done
    # Without a unit of its own nspawn asks no bus; the unified hierarchy is given to the container
    # even where the host mounts only that beside v1; the container's systemd may call bpf(), with
    # which it enforces the unit's device policy; its descriptor limit is the one a booted system's
    # init has (the kernel's maximum), whatever this process was given.
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 exec setpriv --pdeathsig KILL unshare --pid --fork --kill-child -- \
        systemd-nspawn --quiet --boot --directory="$root" --volatile=overlay --register=no --keep-unit \
        --private-network --bind=/dev/net/tun --capability=all --system-call-filter=bpf \
        --rlimit=RLIMIT_NOFILE=1024:"$(</proc/sys/fs/nr_open)" \
        --bind-ro="$work/bundle:$mount" --machine="velora-$$" --console=read-only
) </dev/null >"$work/console.log" 2>&1 &
launcher=$!

# The container's init: the child of nspawn, which is the child of the launcher (unshare).
find_container() {
    local nspawn
    nspawn=$(pgrep -P "$launcher" -x systemd-nspawn | head -n 1)
    [[ -n $nspawn ]] || return 1
    container=$(pgrep -P "$nspawn" | head -n 1)
    [[ -n $container && $(cat "/proc/$container/comm" 2>/dev/null) == systemd ]] || { container=0; return 1; }
}
if ! within 60 find_container; then
    tail -n 30 "$work/console.log"
    fail boot "no systemd in the container after 60 s (the console's end above)"
    exit 1
fi

inside() {  # runs a command in the container as root, within 60 s
    timeout -k 5 60 nsenter --target "$container" --all env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
as_user() {
    inside setpriv --reuid="$uid" --regid="$uid" --clear-groups env HOME="/home/$user" USER="$user" "$@"
}

# systemctl answers once the manager listens; then it waits for the boot to end.
booted=
up() {
    booted=$(timeout -k 5 30 nsenter --target "$container" --all systemctl is-system-running --wait 2>&1)
    [[ $booted == running || $booted == degraded ]]
}
if ! within 120 up; then
    tail -n 30 "$work/console.log"
    fail boot "the system did not come up within 120 s: ${booted:-no answer}"
    exit 1
fi
[[ $booted == degraded ]] && inside systemctl --failed --no-legend | sed 's/^/note: failed unit: /'
pass boot

# --- the local network: a veth to a namespace whose name server logs each query ---------------

queries=$work/lan-queries.log
: >"$queries"
unshare --net -- "$name_server" "$queries" &
lan=$!
lan_ip() { timeout 10 nsenter --target "$lan" --net ip "$@"; }
network_step() {  # network_step <what> <command...>
    local what=$1
    shift
    local said
    said=$("$@" 2>&1) || { fail network "the local network could not be set up: $what: $said"; exit 1; }
}
lan_namespace() {
    local namespace
    namespace=$(readlink "/proc/$lan/ns/net") && [[ $namespace != "$(readlink /proc/self/ns/net)" ]]
}
network_step "the name server's namespace" within 10 lan_namespace
network_step "the veth pair" lan_ip link add lan0 type veth peer name eth0 netns "$container"
network_step "the name server's end" lan_ip addr add "$lan_server/24" dev lan0
network_step "the name server's end up" lan_ip link set lan0 up
network_step "the container's end" inside ip addr add "$address/24" dev eth0
network_step "the container's end up" inside ip link set eth0 up
network_step "the default route" inside ip route add default via "$lan_server" dev eth0
# As a network manager tells resolved of the network's server, once resolved knows the new link.
network_step "resolved's server of the link" within 10 inside resolvectl dns eth0 "$lan_server"

asked_on_lan() { grep -qxF "$1" "$queries"; }
lookup() { inside timeout 8 getent ahostsv4 "$1" >/dev/null 2>&1; }
# The lab itself: a name is asked on the local network before any tunnel.
lookup lan-check.example.org
check "a name is asked on the local network" within 10 asked_on_lan lan-check.example.org

# --- the user and their stores ---------------------------------------------------------------

inside useradd --create-home --uid "$uid" --user-group --shell /bin/bash "$user" ||
    { fail user "the user could not be made"; exit 1; }
readonly kde_store=/home/$user/.config/kioslaverc
gnome_keys=(mode autoconfig-url http:host http:port)
gnome_before=("'auto'" "'http://pac.example/proxy.pac'" "'proxy.corp.example'" 3128)
session_bus=false
gsettings_as_user() {  # through the user's session bus when there is one, else a bus of its own
    if $session_bus; then
        as_user env XDG_RUNTIME_DIR=/run/user/$uid DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus gsettings "$@"
    else
        as_user dbus-run-session -- gsettings "$@" 2>/dev/null
    fi
}
gnome_key() {  # gnome_key <child:key>
    local child=${1%%:*} key=${1#*:} schema=org.gnome.system.proxy
    [[ $1 == *:* ]] || child=
    gsettings_as_user get "$schema${child:+.$child}" "$key"
}
set_gnome_store() {
    local i key
    for i in "${!gnome_keys[@]}"; do
        key=${gnome_keys[i]}
        local child=${key%%:*} name=${key#*:}
        [[ $key == *:* ]] || child=
        gsettings_as_user set "org.gnome.system.proxy${child:+.$child}" "$name" "${gnome_before[i]}" || return 1
    done
}
gnome_is_the_users() {
    local i
    for i in "${!gnome_keys[@]}"; do
        [[ $(gnome_key "${gnome_keys[i]}") == "${gnome_before[i]}" ]] || {
            detail="GNOME's ${gnome_keys[i]} is $(gnome_key "${gnome_keys[i]}"), not ${gnome_before[i]}"
            return 1
        }
    done
}
gnome_points_at() {  # the proxy's port
    [[ $(gnome_key mode) == "'manual'" && $(gnome_key http:host) == "'127.0.0.1'" &&
        $(gnome_key http:port) == "$1" && $(gnome_key socks:host) == "'127.0.0.1'" ]] ||
        { detail="GNOME's mode $(gnome_key mode), HTTP proxy $(gnome_key http:host):$(gnome_key http:port)"; return 1; }
}
kde_before=$'[Proxy Settings]\nProxy Config Script=http://pac.example/proxy.pac\nProxyType=2\n'
kde_is_the_users() {
    [[ $(inside cat "$kde_store")$'\n' == "$kde_before" ]] || { detail="kioslaverc is: $(inside cat "$kde_store")"; return 1; }
}
kde_points_at() {
    local text
    text=$(inside cat "$kde_store")
    grep -qx 'ProxyType=1' <<<"$text" && grep -qE "^httpProxy=(http://)?127\.0\.0\.1[ :]$1\$" <<<"$text" ||
        { detail="kioslaverc is: $text"; return 1; }
}
as_user mkdir -p "/home/$user/.config" && printf '%s' "$kde_before" | as_user tee "$kde_store" >/dev/null &&
    set_gnome_store && gnome_is_the_users || { fail stores "the user's proxy settings could not be made: $detail"; exit 1; }

# --- the installation, as a user's ------------------------------------------------------------

if ! installed=$(inside "$mount/install-service.sh" --codesign "$mount/codesign" install "$app" "$uid" 2>&1); then
    fail install "install-service.sh failed: $installed"
    exit 1
fi
main_pid() { inside systemctl show --property=MainPID --value "$unit"; }
restarted_after() {  # a new main process, serving
    local pid
    pid=$(main_pid)
    [[ -n $pid && $pid != 0 && $pid != "$1" ]] && serving
}
serving() { [[ $(inside systemctl is-active "$unit") == active ]] && inside test -S "$endpoint"; }
check "the unit runs after the installation" within 15 serving
check "the unit has no drop-in" test -z "$(inside systemctl show --property=DropInPaths --value "$unit")"

# --- the client: the bundle's, as the allowed user, one connection at a time -------------------

client_start() {
    coproc CLIENT {
        exec nsenter --target "$container" --all setpriv --reuid="$uid" --regid="$uid" --clear-groups \
            env -i "$app/Contents/MacOS/VeloraClient" xpc "$endpoint" 2>>"$work/client.log"
    }
    client_pid=$CLIENT_PID
}
client_end() {
    ((client_pid)) || return 0
    # As the application does: a session that failed to start is stopped too, before the next client.
    call stop
    # shellcheck disable=SC1083,SC2093 # closes the coprocess's descriptors
    exec {CLIENT[1]}>&- {CLIENT[0]}<&-
    kill -KILL "$client_pid" 2>/dev/null
    wait "$client_pid" 2>/dev/null
    client_pid=0
}
reply=
call() {  # call <line>: the client's answer in $reply ("ok <0|1> <message>" or "error <kind>")
    reply="no answer within 60 s"
    printf "%s\n" "$1" 1>&"${CLIENT[1]}" 2>/dev/null || { reply="client gone"; return; }
    IFS= read -r -t 60 reply <&"${CLIENT[0]}" || reply="no answer within 60 s"
}
answers() {  # answers <check> <line> <expected answer>: passes when the client answers so
    call "$2"
    [[ $reply == "$3" ]] && pass "$1" || fail "$1" "answered \"$reply\", expected \"$3\""
    [[ $reply == "$3" ]]
}

configuration() {  # configuration <rule|global|tun> <port>
    local route='"rules": [{"action": "route", "ip_is_private": true, "outbound": "direct"},
        {"action": "route", "ip_cidr": ["10.8.0.0/16"], "outbound": "direct"}], "final": "proxy"'
    [[ $1 == global ]] && route='"rules": [], "final": "proxy"'
    local inbounds="{\"type\": \"mixed\", \"tag\": \"mixed-in\", \"listen\": \"127.0.0.1\", \"listen_port\": $2, \"users\": []}"
    if [[ $1 == tun ]]; then
        inbounds="{\"type\": \"mixed\", \"tag\": \"mixed-in\", \"listen\": \"127.0.0.1\", \"listen_port\": $2,
            \"users\": [{\"username\": \"u\", \"password\": \"p\"}]},
            {\"type\": \"tun\", \"tag\": \"tun-in\", \"address\": [\"172.29.239.1/30\", \"fdfe:dcba:9876::1/126\"],
             \"mtu\": 1500, \"auto_route\": true, \"dns_mode\": \"hijack\"}"
    fi
    printf '%s' "{\"inbounds\": [$inbounds],
        \"outbounds\": [{\"type\": \"direct\", \"tag\": \"direct\"},
            {\"type\": \"shadowsocks\", \"tag\": \"proxy\", \"server\": \"198.51.100.7\", \"server_port\": 8388,
             \"method\": \"aes-128-gcm\", \"password\": \"node-secret\"}],
        \"dns\": {\"servers\": [{\"type\": \"udp\", \"tag\": \"remote\", \"server\": \"1.1.1.1\", \"detour\": \"proxy\"},
            {\"type\": \"udp\", \"tag\": \"bootstrap\", \"server\": \"223.5.5.5\"}]},
        \"route\": {$route}}" | base64 -w 0
}

journal_present() { inside test -e "$journal"; }
journal_absent() { ! journal_present; }
stores_are_the_users() { gnome_is_the_users && kde_is_the_users; }
stores_point_at() { gnome_points_at "$1" && kde_points_at "$1"; }

# --- status and the proxy modes ---------------------------------------------------------------

client_start
answers "status while idle" "status" "ok 0 2"
for mode in rule global; do
    port=$((20800 + ${#mode}))
    if answers "$mode start" "start $(configuration "$mode" "$port")" "ok 1 2"; then
        check "$mode: both stores point at the proxy" within 10 stores_point_at "$port"
        check "$mode: the journal is written" journal_present
        answers "$mode: status" "status" "ok 1 2"
    fi
    answers "$mode stop" "stop" "ok 1 "
    check "$mode: both stores are the user's again" within 10 stores_are_the_users
    check "$mode: the journal is removed" within 10 journal_absent
done
# A configuration the policy refuses: a clear answer, and the helper says why in the system journal.
call "start $(printf '{"inbounds": 1}' | base64 -w 0)"
[[ $reply == "ok 0 "*E_HELPER_CONFIG* ]] && pass "a refused configuration" ||
    fail "a refused configuration" "answered \"$reply\""
client_end

# --- TUN with systemd-resolved ----------------------------------------------------------------

tunnel_log=$run_root/tunnel.log
# Beside the journal, which outlives a stop, unlike the run folder.
signal_log=$(dirname "$journal")/core-signals.log
script_core() {  # [<ms>]: the stand-in core's script for the next start, in the run folder (root's
    # alone, as the helper makes it, and gone with a stop of the unit); with a time, the core takes
    # that long to end on SIGTERM and notes who sent each one
    local slow=
    ((${1:-0})) && slow=", \"terminateDelayMs\": $1, \"signalLog\": \"$signal_log\""
    inside rm -f "$signal_log"
    inside sh -c "mkdir -p -m 0700 '$run_root' && printf '%s' '{\"forward\": {\"source\": \"$address\"}, \"tunnelLog\": \"$tunnel_log\", \
\"pidFile\": \"$run_root/core.pid\"$slow}' > '$run_root/stand-in.json'" ||
        fail "the stand-in core's script" "it could not be written in $run_root"
}
route_device() { inside ip -4 route get "$1" | sed -n 's/.* dev \([^ ]*\).*/\1/p' | head -n 1; }
routed_through() { [[ $(route_device "$1") == "$2" ]] || { detail="$1 goes to $(route_device "$1")"; return 1; }; }
tunnel_device() { inside ip -o link show | sed -n 's/^[0-9]*: \(utun[0-9]*\).*/\1/p' | head -n 1; }
link_set() {
    local dns domains
    dns=$(inside resolvectl dns "$1")
    domains=$(inside resolvectl domain "$1")
    [[ $dns == *"$tunnel_dns"* && $domains == *"~."* ]] || { detail="resolved has: $dns / $domains"; return 1; }
}
nothing_of_the_tunnel_left() {
    local left=()
    [[ -z $(tunnel_device) ]] || left+=("device $(tunnel_device)")
    inside ip rule show | grep -q 'fwmark 0x2a' && left+=("rule: $(inside ip rule show | grep 'fwmark 0x2a')")
    [[ -z $(inside ip route show table 77 2>/dev/null) ]] || left+=("table 77: $(inside ip route show table 77)")
    inside ip -6 rule show | grep -q 'fwmark 0x2a' && left+=("IPv6 rule with mark 0x2a")
    inside resolvectl status 2>/dev/null | grep -q utun && left+=("resolved's link of the tunnel")
    [[ -z $(inside nft list tables) ]] || left+=("firewall: $(inside nft list tables | tr '\n' ' ')")
    routed_through "$lan_server" eth0 || left+=("$detail")
    ((${#left[@]} == 0)) || { detail="left: ${left[*]}"; return 1; }
}
core_descriptor_limit() {  # "soft hard" of the running core's open files
    local pid
    pid=$(inside cat "$run_root/core.pid" 2>/dev/null) || return 1
    inside cat "/proc/$pid/limits" | awk '/^Max open files/ { print $4, $5 }'
}
firewall_table() { [[ -n $(inside nft list tables) ]]; }
tunnel_in_place() {
    [[ -n $(tunnel_device) ]] || { detail="no tunnel device"; return 1; }
    firewall_table || { detail="no firewall table"; return 1; }
    link_set "$(tunnel_device)"
}

script_core
client_start
if answers "tun start" "start $(configuration tun 20810)" "ok 1 2"; then
    tun=$(tunnel_device)
    check "tun: the tunnel's link in resolved has its server and every name" within 10 link_set "$tun"
    check "tun: the core's firewall table is in place" firewall_table
    check "tun: the local network's server is routed through the tunnel" within 10 routed_through "$lan_server" "$tun"
    probe=tunnel-probe-$$.example.org
    lookup "$probe"
    tunnel_asked() { inside grep -qF "udp $tunnel_dns:53" "$tunnel_log"; }
    check "tun: a name is asked through the tunnel" within 10 tunnel_asked
    inside resolvectl dns eth0 10.77.0.5
    check "tun: a new server of the local network is routed through the tunnel" within 10 routed_through 10.77.0.5 "$tun"
    inside resolvectl dns eth0 "$lan_server"
    # The unit grants the core a hard limit fit for a machine's connections, and the core runs with
    # its soft limit raised to it. A machine whose own init is held lower (a sandbox without
    # CAP_SYS_RESOURCE) caps what any service gets at that.
    unit_limit=$(inside systemctl show --property=LimitNOFILE --value "$unit")
    [[ $unit_limit == infinity ]] && unit_limit=$(</proc/sys/fs/nr_open)
    detail="the unit's hard limit is $unit_limit"
    check "the unit lets its services open 65536 files" test "$unit_limit" -ge 65536
    init_limit=$(inside cat /proc/1/limits | awk '/^Max open files/ { print $5 }')
    wanted=$((init_limit < 65536 ? init_limit : 65536))
    limits=$(core_descriptor_limit)
    soft=${limits%% *}
    echo "note: the running core's open files limit (soft hard): ${limits:-unknown}; the unit's hard one $unit_limit;" \
        "the container's init's hard one $init_limit"
    detail="the core's open files limit is ${limits:-unknown} (soft hard), not at least $wanted"
    check "tun: the core runs with its soft limit at its hard one, at least $wanted" \
        test -n "$soft" -a "$soft" = "${limits##* }" -a "${soft:-0}" -ge "$wanted"
    check "tun: the name is never asked on the local network" eval "! asked_on_lan $probe"
    answers "tun stop" "stop" "ok 1 "
    check "tun stop: nothing of the tunnel is left" within 10 nothing_of_the_tunnel_left
fi
client_end

# --- the service's stop and restart, with a core slow to end -----------------------------------

# A stop asks the helper alone to end and waits for it: the helper ends its core, which takes its
# time, and puts the network and the stores back before the service manager signals anything else
# of the unit. So when systemctl returns, all of it is done, and the core was ended by the helper
# only: a SIGTERM from the manager (1) would mean it ended the core itself, out of the helper's order.
core_ended_by() {  # <pid>: every SIGTERM the core noted came from that process
    local senders
    senders=$(inside cat "$signal_log" 2>/dev/null | grep '^SIGTERM from' | sort -u | tr '\n' ' ')
    [[ $senders == "SIGTERM from $1 " ]] ||
        { detail="the core's SIGTERMs came from: ${senders:-nobody} (the helper is $1)"; return 1; }
}
stop_succeeded() {
    local result
    result=$(inside systemctl show --property=Result --value "$unit")
    [[ $result == success ]] || { detail="the unit's result is $result"; return 1; }
}
readonly core_slow_to_end=3000

script_core "$core_slow_to_end"
client_start
if answers "tun start before the service's stop" "start $(configuration tun 20812)" "ok 1 2" &&
    check "tun: the tunnel is in place before the service's stop" within 10 tunnel_in_place; then
    before=$(main_pid)
    detail="systemctl stop failed"
    check "service stop: systemctl stop" inside systemctl stop "$unit"
    check "service stop: the stop succeeded" stop_succeeded
    check "service stop: nothing of the tunnel is left" nothing_of_the_tunnel_left
    check "service stop: both stores are the user's" stores_are_the_users
    check "service stop: the journal is removed" journal_absent
    check "service stop: the core was ended by the helper alone" core_ended_by "$before"
fi
client_end
inside systemctl start "$unit"
check "the unit runs again after its stop" within 15 serving

script_core "$core_slow_to_end"
client_start
if answers "rule start before the service's restart" "start $(configuration rule 20813)" "ok 1 2" &&
    check "rule: both stores point at the proxy before the service's restart" within 10 stores_point_at 20813; then
    before=$(main_pid)
    detail="systemctl restart failed"
    check "service restart: systemctl restart" inside systemctl restart "$unit"
    check "service restart: both stores are the user's again" stores_are_the_users
    check "service restart: the journal is removed" journal_absent
    check "service restart: the core was ended by the helper alone" core_ended_by "$before"
    check "service restart: the helper serves again" within 15 restarted_after "$before"
fi
client_end

# --- kill -9 of the helper -------------------------------------------------------------------

kill_helper() {
    local before
    before=$(main_pid)
    inside kill -KILL "$before"
    check "$1: systemd starts the helper again" within 15 restarted_after "$before"
}

# This time the local network's link routes every name too, as an older network manager sets it:
# the helper warns of it in the system journal.
# The core, told to end by the manager, takes longer than the unit's pause before a restart: the
# manager starts the helper again only once the unit's group is empty, so by then the core has put
# the network back.
inside resolvectl domain eth0 "~."
script_core 4000
client_start
if answers "tun start before the kill" "start $(configuration tun 20811)" "ok 1 2" &&
    check "tun: the tunnel is in place before the kill" within 10 tunnel_in_place; then
    warned() { inside journalctl _SYSTEMD_UNIT="$unit" --no-pager --output=cat | grep -q "link eth0 routes every name"; }
    check "tun: the helper warns in the system journal of the local link that routes every name" within 10 warned
    kill_helper "tun kill"
    check "tun kill: nothing of the tunnel is left when the helper serves again" nothing_of_the_tunnel_left
fi
client_end
inside resolvectl domain eth0 ""

# --- the GNOME store through the user's session bus ---------------------------------------------

inside loginctl enable-linger "$user"
user_bus() { inside test -S "/run/user/$uid/bus"; }
if check "linger: the user's session bus is up" within 30 user_bus; then
    session_bus=true
    set_gnome_store
    client_start
    if answers "session bus: rule start" "start $(configuration rule 20820)" "ok 1 2"; then
        check "session bus: both stores point at the proxy" within 10 stores_point_at 20820
    fi
    answers "session bus: stop" "stop" "ok 1 "
    check "session bus: both stores are the user's again" within 10 stores_are_the_users
    if answers "session bus: rule start before the kill" "start $(configuration rule 20821)" "ok 1 2"; then
        check "session bus: both stores point at the proxy before the kill" within 10 stores_point_at 20821
        kill_helper "rule kill"
        check "rule kill: both stores are the user's again" within 15 stores_are_the_users
        check "rule kill: the journal is removed" within 10 journal_absent
    fi
    client_end
fi

# --- the journal and the unit's exposure -------------------------------------------------------

exposure=$(inside systemd-analyze security "$unit" --no-pager 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "note: systemd-analyze security rates the unit's exposure ${exposure:-unknown}"
detail="the exposure is ${exposure:-unknown}"
check "the unit's exposure is below 5" awk -v level="${exposure:-99}" 'BEGIN { exit !(level < 5) }'

if ((failures)); then
    echo "--- the helper's journal"
    inside journalctl --unit "$unit" --no-pager --output=short-monotonic | tail -n 60
    [[ -s $work/client.log ]] && { echo "--- the client's errors"; tail -n 20 "$work/client.log"; }
    exit 1
fi
