#!/bin/sh
# Installs the virtual-microphone plug-in bundle into the system's plug-in folder.
# Run as root by the application: install-virtual-mic.sh BUNDLE PLUGIN_DIR
# The bundle is copied next to its destination first and then moved into place, so the
# audio server never sees a half-copied plug-in. Exits 0 on success; otherwise non-zero
# with a message on standard error.
set -eu

if [ "$#" -ne 2 ]; then
    echo "usage: install-virtual-mic.sh BUNDLE PLUGIN_DIR" >&2
    exit 2
fi
bundle=$1
plugin_dir=$2
name=$(basename -- "$bundle")
case "$name" in
    *.driver) ;;
    *) echo "not a plug-in bundle: $bundle" >&2; exit 2 ;;
esac
if [ ! -d "$bundle" ] || [ ! -f "$bundle/Contents/Info.plist" ]; then
    echo "no plug-in bundle at $bundle" >&2
    exit 2
fi

mkdir -p -- "$plugin_dir"
staging=$(mktemp -d -- "$plugin_dir/.install.XXXXXX")
trap 'rm -rf -- "$staging"' EXIT
cp -R -- "$bundle" "$staging/$name"
chmod -R go-w -- "$staging/$name"
if [ -e "$plugin_dir/$name" ]; then
    mv -- "$plugin_dir/$name" "$staging/previous"
fi
mv -- "$staging/$name" "$plugin_dir/$name"
