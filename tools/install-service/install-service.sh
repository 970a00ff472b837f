#!/bin/sh
# Installs or removes the privileged helper daemon. Run as root:
#   install-service.sh [--root DIR] [--codesign TOOL] install <app path> <uid> [--reenable-disabled]
#   install-service.sh [--root DIR] uninstall
# --root installs below DIR instead of "/" (test installations: the unit is written, not enabled).
# --codesign names the signing tool that prints requirement texts (default: beside this script).
# Exits 0 only when everything is in place. On the real system the helper is a systemd service:
# without a running systemd the installation stops before it changes anything. Where each file goes
# comes from the programs' table of locations: the build writes the folders in place of the
# locations line.
set -eu
umask 022

label="com.tesmora.mac.vpnhelper"
root="/"
codesign="$(dirname -- "$0")/codesign"

fail() {
    printf 'install-service: %s\n' "$1" >&2
    exit 1
}

while [ "$#" -gt 0 ]; do
    case "$1" in
        --root) [ "$#" -ge 2 ] || fail "--root needs a folder"; root="$2"; shift 2 ;;
        --codesign) [ "$#" -ge 2 ] || fail "--codesign needs a program"; codesign="$2"; shift 2 ;;
        *) break ;;
    esac
done
[ "$#" -ge 1 ] || fail "usage: install-service.sh install <app path> <uid> [--reenable-disabled] | uninstall"
command="$1"
shift

[ "$(id -u)" -eq 0 ] || fail "must run as root"
case "$root" in /*) ;; *) fail "the root must be an absolute path" ;; esac
[ -d "$root" ] || fail "no such root: $root"
root="${root%/}"

# @locations@
unit_dir="$root/etc/systemd/system"
unit="$unit_dir/$label.service"
real_system=false
[ -z "$root" ] && real_system=true

systemd_available() {
    $real_system && command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]
}

# Prints the requirement texts of validly signed files, a line each, with one run of the signing
# tool; names the first file that is not validly signed.
requirements() {
    if ! "$codesign" requirement "$@"; then
        for file in "$@"; do
            "$codesign" requirement "$file" >/dev/null 2>&1 || fail "not validly signed: $file"
        done
        fail "the signing tool failed"
    fi
}

xml_escape() {
    printf '%s' "$1" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'
}

install_service() {
    [ "$#" -ge 2 ] && [ "$#" -le 3 ] || fail "usage: install <app path> <uid> [--reenable-disabled]"
    app="$1"
    uid="$2"
    reenable=false
    if [ "$#" -eq 3 ]; then
        [ "$3" = "--reenable-disabled" ] || fail "unknown option: $3"
        reenable=true
    fi

    case "$uid" in
        ''|*[!0-9]*) fail "the user id must be a decimal number" ;;
    esac
    # Leading zeros aside, 1 to 4294967295.
    digits="$(printf '%s' "$uid" | sed 's/^0*//')"
    [ -n "$digits" ] || fail "the user id must not be 0"
    [ "${#digits}" -le 10 ] || fail "the user id is too large"
    [ "$digits" -le 4294967295 ] || fail "the user id is too large"

    # The user's home, which the store tool writes as the user, quoted as a unit file's path list
    # takes it; the usual place of homes when the user database has no entry for the id now (a
    # directory service out of reach).
    home_dir="$(getent passwd "$digits" | cut -d: -f6)" || home_dir=""
    case "$home_dir" in /*) ;; *) home_dir=/home ;; esac
    home_dir="$(printf '%s' "$home_dir" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/%/%%/g')"

    if $real_system && ! systemd_available; then
        fail "systemd is not running, so the helper could not be started; nothing was installed"
    fi
    [ -d "$app" ] || fail "no application at $app"
    client="$app/Contents/MacOS/VeloraClient"
    helper="$app/Contents/Library/Helpers/VeloraHelper"
    # Reads and writes the allowed user's desktop proxy settings as that user, for the helper.
    proxy_store="$app/Contents/Library/Helpers/VeloraProxyStore"
    # The core the application itself finds: its resource bundle in the resources folder, else the
    # one beside the contents (a build-folder layout); the x86_64 build first.
    core=""
    for resources in "$app/Contents/Resources/VeloraClient_VeloraClient.bundle" "$app/VeloraClient_VeloraClient.bundle"; do
        for name in sing-box-x86_64 sing-box; do
            if [ -z "$core" ] && [ -e "$resources/Core/$name" ]; then
                core="$resources/Core/$name"
            fi
        done
    done
    [ -n "$core" ] || fail "no core in $app"
    for file in "$client" "$helper" "$proxy_store" "$core"; do
        [ -f "$file" ] && [ ! -L "$file" ] || fail "missing or not a regular file: $file"
    done
    [ -x "$codesign" ] || fail "no signing tool at $codesign"

    # Everything is checked before anything changes. What gets installed is first copied where only
    # root can write and verified there, so the bundle cannot swap a file between check and copy.
    tools_dir="$(dirname -- "$helper_dir")"
    mkdir -p -- "$tools_dir"
    chown 0:0 -- "$tools_dir"
    chmod go-w -- "$tools_dir"
    # Beside the helper folder, so the verified copies move into place without another copy.
    staging="$(mktemp -d "$tools_dir/.install.XXXXXX")"
    trap 'rm -rf -- "$staging"' EXIT
    chmod 0700 -- "$staging"
    cat -- "$helper" > "$staging/VeloraHelper"
    cat -- "$proxy_store" > "$staging/VeloraProxyStore"
    cat -- "$core" > "$staging/sing-box"
    texts="$(requirements "$client" "$staging/sing-box" "$staging/VeloraHelper" "$staging/VeloraProxyStore")"
    { read -r client_requirement; read -r core_requirement; } <<TEXTS
$texts
TEXTS

    if systemd_available; then
        systemctl stop "$label.service" >/dev/null 2>&1 || true
    fi

    # The sockets' folder is searchable by the user who connects; the journal's is root's alone.
    mkdir -p -- "$helper_dir" "$socket_dir" "$state_dir" "$unit_dir"
    for folder in "$helper_dir" "$socket_dir" "$state_dir"; do
        chown 0:0 -- "$folder"
    done
    chmod 0755 -- "$helper_dir" "$socket_dir"
    chmod 0700 -- "$state_dir"

    for name in VeloraHelper VeloraProxyStore sing-box; do
        chown 0:0 -- "$staging/$name"
        chmod 0755 -- "$staging/$name"
        mv -f -- "$staging/$name" "$helper_dir/$name"
    done

    policy="$(mktemp "$helper_dir/.install.XXXXXX")"
    cat > "$policy" <<POLICY
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>AllowedUID</key>
	<integer>$digits</integer>
	<key>ClientRequirement</key>
	<string>$(xml_escape "$client_requirement")</string>
	<key>CoreRequirement</key>
	<string>$(xml_escape "$core_requirement")</string>
</dict>
</plist>
POLICY
    chown 0:0 -- "$policy"
    chmod 0644 -- "$policy"
    mv -f -- "$policy" "$helper_dir/policy.plist"

    unit_temporary="$(mktemp "$unit_dir/.install.XXXXXX")"
    cat > "$unit_temporary" <<UNIT
[Unit]
Description=Tesmora Cloud VPN helper
After=network.target
# A restore that fails while another program holds the network settings ends the helper with 1;
# it is restarted however often that happens, so the settings are always put back.
StartLimitIntervalSec=0

[Service]
Type=simple
ExecStart=$helper_dir/VeloraHelper
Restart=on-failure
RestartSec=2
# Connections are capped on both sockets; the daemon needs a few dozen descriptors, and its soft
# limit keeps it there. The core carries every connection of the machine in TUN mode: its runtime
# raises its soft limit to the hard one at start (through prlimit64; the unit withholds
# CAP_SYS_RESOURCE, so it can go no higher), as much as a service gets by default.
LimitNOFILE=256:524288
# The helper holds about 15 MB, and at most one message of the system bus (4 MiB, from resolved or
# the bus itself; anyone else's is passed over as it comes, never held) more; the rest is the
# core's, which runs in the same group. Past the high mark the group is made to give memory back;
# at the maximum it is ended, never the machine's memory.
MemoryHigh=384M
MemoryMax=512M
# A stop signals the helper alone and waits for its end (ExecStop): it ends its core itself and
# puts the network back, in its own order; only then does the rest of the group get SIGTERM. When
# the helper dies any other way (killed, crashed), the manager leaves MAINPID unset and ExecStop
# returns at once: the group gets SIGTERM, so the core takes down its routes, rules and firewall
# tables as at any stop; SIGKILL only after the stop timeout. (With KillMode=mixed, the core would
# be killed outright as the helper died, and its routing left behind.) The stop's own wait ends
# before the stop timeout, so a helper that outlasts it is reported as a failed stop, not a killed one.
ExecStop=$helper_dir/VeloraHelper --stop \$MAINPID
KillMode=control-group
TimeoutStopSec=$stop_timeout
User=root
# The sockets' folder is made at each start and removed at each stop; the journal's folder stays.
RuntimeDirectory=$runtime_directory
RuntimeDirectoryMode=0755
StateDirectory=$state_directory
StateDirectoryMode=0700

# What the helper and the programs it starts (the store tool, dbus-run-session with dconf under it,
# the core) use, and nothing else: a fault in a root daemon any local user talks to finds little.
# CAP_CHOWN: the service socket is handed to the allowed user.
# CAP_KILL: a store tool, which runs as the user, is ended at its deadline.
# CAP_SETUID CAP_SETGID: the store tool takes the user's ids and groups before it reads anything.
# CAP_DAC_READ_SEARCH: whether the user has a KDE store is looked up by the helper itself, in a home
# only its user may search.
# CAP_SYS_PTRACE: a caller's executable is checked through /proc/<pid>/exe, which for a process of
# another user needs ptrace read access.
# CAP_NET_ADMIN: the core makes the tunnel device, its addresses and routes.
# CAP_NET_RAW: the proxy core the product ships lists it in its own service unit (raw sockets for
# the pings its tunnel forwards); the tests' stand-in core does not use it. No CAP_NET_BIND_SERVICE:
# the configurations the helper accepts listen on ports from 1024 only, and the tunnel takes its
# DNS without a listener.
CapabilityBoundingSet=CAP_CHOWN CAP_DAC_READ_SEARCH CAP_KILL CAP_SETUID CAP_SETGID CAP_SYS_PTRACE CAP_NET_ADMIN CAP_NET_RAW
AmbientCapabilities=
# Nothing the helper starts is set-user-ID (dbus-run-session and dbus-daemon are not).
NoNewPrivileges=yes
# Its system call filter fails openat2 with ENOSYS (it cannot look into the call's modes): the
# helper's reads below the system root then resolve the path a component at a time, as safely.
RestrictSUIDSGID=yes
# The system is read-only but for the run and state folders above, the user's home (the store tool
# writes kioslaverc there, and dconf's database when the user has no session) and the user's
# runtime folder (dconf's client opens its shared file there for writing; one a later login mounts
# comes in writable).
ProtectSystem=strict
ProtectHome=read-only
ReadWritePaths="-$home_dir" -/run/user/$digits
PrivateTmp=yes
PrivateMounts=yes
# Of the devices only the tunnel's (a private /dev would hide it).
DevicePolicy=closed
DeviceAllow=/dev/net/tun rw
# The core sets its routes and rules over netlink and writes no /proc/sys or /sys file.
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
# Other users' processes stay visible to the helper through CAP_SYS_PTRACE, which the peer check
# needs anyway. /proc's other files stay: the core's runtime reads some of them.
ProtectProc=invisible
# Local sockets (the helper's, the buses, the log), the core's traffic, netlink for addresses,
# routes and the tunnel's firewall rules.
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK
RestrictNamespaces=yes
RestrictRealtime=yes
LockPersonality=yes
# No program of the service makes code at run time (the core is Go, which does not either).
MemoryDenyWriteExecute=yes
SystemCallArchitectures=native
# A call outside the set fails with EPERM rather than killing the process mid-session: a runtime
# that probes for a call (the core's raising of its descriptor limit) goes on without it.
SystemCallFilter=@system-service
SystemCallFilter=~@resources
SystemCallErrorNumber=EPERM
PrivateIPC=yes
KeyringMode=private
# The umask stays systemd's 0022: the store tool's new files in the user's home get the modes the
# user's own programs would give them.

[Install]
WantedBy=multi-user.target
UNIT
    chmod 0644 -- "$unit_temporary"
    mv -f -- "$unit_temporary" "$unit"

    if systemd_available; then
        if $reenable; then
            systemctl unmask "$label.service" >/dev/null 2>&1 || true
        fi
        systemctl daemon-reload
        systemctl enable "$label.service" >/dev/null
        systemctl restart "$label.service"
    fi
}

uninstall_service() {
    [ "$#" -eq 0 ] || fail "usage: uninstall"
    if systemd_available; then
        systemctl disable --now "$label.service" >/dev/null 2>&1 || true
    fi
    rm -f -- "$unit"
    if systemd_available; then
        systemctl daemon-reload
    fi
    rm -f -- "$helper_dir/VeloraHelper" "$helper_dir/VeloraProxyStore" "$helper_dir/sing-box" \
        "$helper_dir/policy.plist"
    rmdir -- "$helper_dir" 2>/dev/null || true
    # The folder above it goes too when nothing else is in it (the installation made it).
    rmdir -- "$(dirname -- "$helper_dir")" 2>/dev/null || true
    # The sockets and the run folder with whatever the helper left there (start folders, locks),
    # of no use without it; the next reboot would empty them anyway.
    rm -rf -- "$socket_dir"
    # A proxy journal left by a failed restore stays, so settings can still be put back.
    rm -f -- "$state_dir"/proxy-state.plist.invalid-*
    rmdir -- "$state_dir" 2>/dev/null || true
}

case "$command" in
    install) install_service "$@" ;;
    uninstall) uninstall_service "$@" ;;
    *) fail "unknown command: $command" ;;
esac
