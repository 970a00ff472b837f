# shellcheck shell=bash
# The end of a throw-away session's folder, for the scripts that make one (gui-run, keyring-run,
# desktop-run, run). Sourced, not run.
#
# A desktop's services leave more than files below such a folder: gvfs's FUSE server mounts itself
# at $XDG_RUNTIME_DIR/gvfs and may still be taking the mount down when the session's bus has ended,
# or may have died and left it answering ENOTCONN; a service that is still ending may still write
# there. A plain `rm -rf` fails on each, and in an EXIT trap its failure would replace the status of
# the command the session ran.
#
#   trap 'scratch_folder_remove "$folder"' EXIT
#
# scratch_folder_remove detaches every mount at or below the folder (deepest first), removes the
# folder, and tries both again while something still writes there, for SCRATCH_FOLDER_SECONDS
# (whole seconds, default 10). It never fails: what it cannot remove it names on stderr, and the
# caller's exit status stands. It never empties another file system mounted there that it could
# not detach.

# The mount points at or below a folder (given as the kernel names it), deepest first and, at one
# depth, the later mounted first; stored in the array named by the second argument.
scratch_folder_mounts() {
    local root=$1 point rest depth i j
    local -n found=$2
    local -a points=() depths=()
    while read -r _ _ _ _ point rest; do
        # /proc/self/mountinfo writes space, tab, newline and backslash as \ooo.
        local plain=""
        while [[ $point =~ ^([^\\]*)\\([0-7]{3})(.*)$ ]]; do
            local char
            printf -v char '%b' "\\0${BASH_REMATCH[2]}"
            plain+=${BASH_REMATCH[1]}$char
            point=${BASH_REMATCH[3]}
        done
        plain+=$point
        if [[ $plain == "$root" || $plain == "$root"/* ]]; then
            depth=${plain//[!\/]/}
            points=("$plain" "${points[@]}")
            depths=("${#depth}" "${depths[@]}")
        fi
    done </proc/self/mountinfo
    # A stable insertion sort on depth: there are a few at most.
    for ((i = 1; i < ${#points[@]}; i++)); do
        for ((j = i; j > 0 && depths[j - 1] < depths[j]; j--)); do
            point=${points[j]} depth=${depths[j]}
            points[j]=${points[j - 1]} depths[j]=${depths[j - 1]}
            points[j - 1]=$point depths[j - 1]=$depth
        done
    done
    # shellcheck disable=SC2034 # the caller's array
    found=("${points[@]}")
}

# Detaches one mount: umount(8) where this process may unmount (root, or in a user namespace of its
# own), else fusermount for a FUSE mount of this user. No path is resolved: a mount whose server
# died answers every stat with ENOTCONN.
scratch_folder_unmount() {
    local point=$1 tool
    umount --lazy --no-canonicalize "$point" 2>/dev/null && return 0
    for tool in fusermount3 fusermount; do
        if command -v "$tool" >/dev/null && "$tool" -u -z "$point" 2>/dev/null; then return 0; fi
    done
    return 1
}

scratch_folder_remove() {
    # Nothing here may end the caller (an EXIT trap under set -e) or change its status.
    local -
    set +e
    local folder=$1 bound=${SCRATCH_FOLDER_SECONDS:-10}
    # Mounts are listed under the real path; the folder's parent is resolved, not the folder, which
    # may itself be a dead mount.
    local parent real
    parent=$(cd -P -- "$(dirname -- "$folder")" 2>/dev/null && pwd) || parent=$(dirname -- "$folder")
    real=${parent%/}/$(basename -- "$folder")
    local now=${EPOCHREALTIME/[.,]/}
    local deadline=$((now + bound * 1000000))
    local -a mounts
    local point error
    while :; do
        scratch_folder_mounts "$real" mounts
        for point in "${mounts[@]}"; do scratch_folder_unmount "$point" || true; done
        # --one-file-system: another file system that could not be detached is never emptied.
        if error=$(rm -rf --one-file-system -- "$folder" 2>&1); then return 0; fi
        now=${EPOCHREALTIME/[.,]/}
        if ((now >= deadline)); then break; fi
        sleep 0.05
    done
    {
        echo "${0##*/}: $folder could not be removed within $bound s; it is left:"
        printf '%s\n' "$error"
        scratch_folder_mounts "$real" mounts
        for point in "${mounts[@]}"; do echo "${0##*/}: still mounted: $point"; done
    } >&2
    return 0
}
