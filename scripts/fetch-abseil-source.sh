#!/usr/bin/env bash
# fetch-abseil-source.sh DIR: puts the source of Debian 12's abseil
# (20220623.1, with Debian's patches applied) into DIR/src, for the build to
# compile the abseil pieces the engine uses into its own binaries (Debian's
# static archives cannot go into a shared module).
#
# Needs no root and leaves the system's apt state alone: apt runs on a
# private sources list and package lists under DIR/apt. The archive's
# signed Release files vouch for the downloaded files, as for any apt
# download. Needs apt-get and dpkg-source (dpkg-dev) and the network; where
# neither is at hand, configure with -DVELSTRAND_ABSL_SOURCE_DIR=<an unpacked
# abseil 20220623.1 source> instead.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
suite=bookworm
# The upstream release the build's mend is made for; Debian's revision of it
# (security fixes) may change, and the mend is then applied with no fuzz.
upstream_version=20220623.1
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

for tool in apt-get dpkg-source; do
  command -v "$tool" >/dev/null || { echo "fetch-abseil-source: $tool not found" >&2; exit 1; }
done
[ -r "$keyring" ] || { echo "fetch-abseil-source: $keyring not readable" >&2; exit 1; }

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
apt_dir=$dir/apt
rm -rf "$apt_dir" "$dir/download" "$dir/src.partial"
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$dir/download"
cat >"$apt_dir/parts/abseil-source.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: $keyring

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $suite-security
Components: main
Signed-By: $keyring
SOURCES

# As root, apt would hand the downloads to its sandbox user, which may not
# write here; the files are checked against the signed indexes either way.
apt_opts=(-q -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/parts"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "APT::Sandbox::User=$(id -un)")
apt-get "${apt_opts[@]}" update >"$apt_dir/update.log" 2>&1 || {
  cat "$apt_dir/update.log" >&2
  echo "fetch-abseil-source: apt-get update failed" >&2
  exit 1
}
# apt-get update only warns when it cannot fetch an index (no network, the
# archive unreachable), and apt-get source would then blame sources.list:
# report the fetch errors themselves.
if ! compgen -G "$apt_dir/lists/*_Sources*" >/dev/null; then
  grep -E '^(Err|W|E):' "$apt_dir/update.log" >&2 || cat "$apt_dir/update.log" >&2
  echo "fetch-abseil-source: could not download the source index of Debian's archive" \
       "(deb.debian.org): offline, or the archive cannot be reached; apt's errors are above" >&2
  exit 1
fi
(cd "$dir/download" && apt-get "${apt_opts[@]}" source --download-only abseil) >"$apt_dir/source.log" 2>&1 || {
  cat "$apt_dir/source.log" >&2
  echo "fetch-abseil-source: apt-get source abseil failed" >&2
  exit 1
}
dsc=$(ls "$dir/download"/abseil_*.dsc)
version=$(sed -n 's/^Version: //p' "$dsc")
if [ "${version%-*}" != "$upstream_version" ]; then
  echo "fetch-abseil-source: $suite offers abseil $version, the build needs $upstream_version" >&2
  exit 1
fi
dpkg-source -q -x "$dsc" "$dir/src.partial" >"$apt_dir/unpack.log" 2>&1 || {
  cat "$apt_dir/unpack.log" >&2
  echo "fetch-abseil-source: dpkg-source -x $dsc failed" >&2
  exit 1
}
rm -rf "$dir/src"
mv "$dir/src.partial" "$dir/src"
echo "$version" >"$dir/src/.velstrand-abseil-version"
# dpkg-source leaves a copy of the upstream tarball beside the tree.
rm -rf "$dir/download" "$apt_dir/lists" "$apt_dir/cache" "$dir"/abseil_*
echo "abseil $version in $dir/src"
