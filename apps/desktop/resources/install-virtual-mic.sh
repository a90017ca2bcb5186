#!/bin/sh
# Installs the virtual-microphone plug-in bundle into the system's plug-in folder.
# Run as root by the application: install-virtual-mic.sh BUNDLE PLUGIN_DIR DIGEST
#
# The bundle is first copied into a staging folder that only root can write (made
# inside PLUGIN_DIR), and its digest is checked there against DIGEST, the digest the
# application's build recorded: what is checked is what gets installed, whatever
# happens to BUNDLE meanwhile. Only then is it moved into place, so the audio server
# never sees a half-copied plug-in.
#
# Exits 0 on success. Failures print a message on standard error and exit 2 (wrong
# arguments), 3 (the staged copy does not match DIGEST) or 1 (anything else); never
# 126 or 127, which the elevating program (pkexec) uses for a dismissed or refused
# authentication.
set -eu
umask 022
export LC_ALL=C

staging=
# Set once the installed plug-in has been moved into the staging folder: a failure from
# then on puts it back before the staging folder goes, so that a failed install never
# leaves the system without the plug-in it had.
previous=
finish() {
    status=$?
    if [ -n "$previous" ] && [ "$status" -ne 0 ]; then
        # A half-moved new plug-in cannot be in the way (a move within one folder is a
        # rename), but a new one that did arrive is.
        if [ -e "$plugin_dir/$name" ] || [ -L "$plugin_dir/$name" ]; then
            rm -rf -- "$plugin_dir/$name" || true
        fi
        if mv -- "$previous" "$plugin_dir/$name"; then
            echo "the previous plug-in was put back" >&2
        else
            # Never delete the only copy left.
            echo "the previous plug-in could not be put back; it is kept at $previous" >&2
            staging=
        fi
    fi
    if [ -n "$staging" ]; then rm -rf -- "$staging"; fi
    case "$status" in
        126 | 127) exit 1 ;;
    esac
    exit "$status"
}
trap finish EXIT

if [ "$#" -ne 3 ]; then
    echo "usage: install-virtual-mic.sh BUNDLE PLUGIN_DIR DIGEST" >&2
    exit 2
fi
bundle=$1
plugin_dir=$2
expected=$3
# The one plug-in this installs, under its own name: a bundle named otherwise would
# replace (and remove) another plug-in of that name.
name=QXVirtualMic.driver
if [ "$(basename -- "$bundle")" != "$name" ]; then
    echo "not the $name bundle: $bundle" >&2
    exit 2
fi
if [ ! -d "$bundle" ] || [ ! -f "$bundle/Contents/Info.plist" ]; then
    echo "no plug-in bundle at $bundle" >&2
    exit 2
fi

# Eight bytes, big-endian: the number $1.
u64() {
    n=$1
    bytes=
    for shift in 56 48 40 32 24 16 8 0; do
        bytes="$bytes\\$(printf '%03o' $(((n >> shift) & 255)))"
    done
    printf "$bytes"
}

# A length-prefixed text.
text() {
    u64 "$(printf '%s' "$1" | wc -c)"
    printf '%s' "$1"
}

# The bundle digest (the application's bundle_digest): every entry's path relative to
# the folder, in byte order, with its kind, and a file's executable bit, size and bytes
# or a link's target; links are recorded, never followed.
bundle_digest() (
    cd -- "$1"
    {
        printf 'qx-bundle-digest 1\n'
        find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort | while IFS= read -r rel; do
            text "$rel"
            if [ -L "$rel" ]; then
                text link
                text "$(readlink -- "$rel")"
            elif [ -d "$rel" ]; then
                text dir
            elif [ -f "$rel" ]; then
                if [ -n "$(find "./$rel" -prune -perm -u+x)" ]; then text exec; else text file; fi
                u64 "$(stat -c %s -- "$rel")"
                cat -- "$rel"
            else
                echo "not a file, folder or link: $rel" >&2
                echo unreadable
            fi
        done
    } | sha256sum | cut -d ' ' -f 1
)

mkdir -p -- "$plugin_dir"
staging=$(mktemp -d -- "$plugin_dir/.install.XXXXXX")
cp -R -- "$bundle" "$staging/$name"
chmod -R go-w -- "$staging/$name"
if [ -L "$staging/$name" ] || [ ! -d "$staging/$name" ]; then
    echo "no plug-in bundle at $bundle" >&2
    exit 2
fi
actual=$(bundle_digest "$staging/$name")
if [ "$actual" != "$expected" ]; then
    echo "the plug-in bundle does not match this build" >&2
    exit 3
fi
if [ -e "$plugin_dir/$name" ] || [ -L "$plugin_dir/$name" ]; then
    mv -- "$plugin_dir/$name" "$staging/previous"
    previous=$staging/previous
fi
mv -- "$staging/$name" "$plugin_dir/$name"
previous=
