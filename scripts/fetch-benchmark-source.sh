#!/usr/bin/env bash
# Puts Google Benchmark's sources in DEST (default build/_deps/benchmark),
# so each target, the MinGW and -m32 builds included, compiles it with its
# own compiler. The sources are Debian's own source package, fetched and
# verified by apt against the signed archive index; apt runs with a private
# source list and state, so the machine's apt configuration is not changed.
# Does nothing if DEST already holds them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$root/build/_deps/benchmark}
if [ -f "$dest/CMakeLists.txt" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
  "http://deb.debian.org/debian bookworm main" >"$work/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list"
  -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache::Archives=$work/archives"
  -o "APT::Sandbox::User=root")
echo "fetch-benchmark-source: fetching Debian's benchmark source package"
apt-get -q "${apt_opts[@]}" update >/dev/null
(cd "$work" && apt-get -q "${apt_opts[@]}" source --download-only benchmark >/dev/null)
tarball=$(ls "$work"/benchmark_*.orig.tar.gz)
mkdir -p "$dest.tmp"
tar -xzf "$tarball" -C "$dest.tmp" --strip-components=1
rm -rf "$dest"
mv "$dest.tmp" "$dest"
echo "fetch-benchmark-source: $(basename "$tarball") in $dest"
