# Sourced by the scripts that build libraries from Debian's own source
# packages into a cache folder outside the repository (scripts/windows-deps,
# scripts/linux-deps). The caller sets `name` (for its log lines), `script`
# (its own path), `sources_lib` (this file's) and `cached_only` (1 for a
# cache check that builds nothing), then calls cache_begin, its steps and
# cache_end.

log() { printf '%s: %s\n' "$name" "$*" >&2; }

# Whether the machine knows the source packages at all (a cache check must
# not change the machine).
have_sources() {
  apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources
}

# apt-get source needs a deb-src entry for the release: add one beside the
# binary entries when the machine has none.
ensure_sources() {
  have_sources && return
  local f=/etc/apt/sources.list.d/debian.sources
  if [ -f "$f" ] && grep -q '^Types: deb$' "$f"; then
    sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
  else
    local suite
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    echo "deb-src http://deb.debian.org/debian $suite main" >/etc/apt/sources.list.d/tarn-deb-src.list
  fi
  log "added deb-src entries; updating package lists"
  apt-get update -q >&2
}

# The first version apt offers. awk reads to the end: a reader that stops
# early would end apt-cache with SIGPIPE, which pipefail turns into a failure.
source_version() {
  apt-cache showsrc "$1" 2>/dev/null | awk '$1 == "Version:" && v == "" { v = $2 } END { print v }'
}

# source_versions CACHED_ONLY PACKAGE...: prints "pkg=version " for each;
# fails when one is unknown (after one package list update unless
# CACHED_ONLY is 1).
source_versions() {
  local cached_only=$1 p v versions=""
  shift
  for p in "$@"; do
    v=$(source_version "$p")
    if [ -z "$v" ]; then
      [ "$cached_only" = 0 ] || return 1
      log "no source package $p (apt-get update needed?)"
      apt-get update -q >&2
      v=$(source_version "$p")
      [ -n "$v" ] || { log "source package $p not found"; return 1; }
    fi
    versions+="$p=$v "
  done
  printf '%s' "$versions"
}

# cache_begin ROOT TOOL PACKAGE...: the cache folder under ROOT for these
# packages' source versions, the TOOL line (the compiler's version) and the
# scripts. When it is complete, prints it and ends the script. Otherwise a
# cache check ends the script with 1, and a build gets `versions`,
# `prefix` (created), `work` (a temporary folder, gone on exit) and
# `started`.
cache_begin() {
  local root=$1 tool=$2 key
  shift 2
  if [ "$cached_only" = 1 ]; then
    have_sources || exit 1
  else
    ensure_sources
  fi
  versions=$(source_versions "$cached_only" "$@") || exit 1
  key=$( { echo "$versions"; cat "$script" "$sources_lib"; echo "$tool"; } | sha256sum | cut -c1-16)
  prefix=$root/$key
  if [ -f "$prefix/.complete" ]; then
    log "cached: $versions"
    echo "$prefix"
    exit 0
  fi
  [ "$cached_only" = 0 ] || exit 1
  log "building $versions into $prefix"
  started=$SECONDS
  mkdir -p "$prefix"
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-$name.XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# The prefix counts once complete: marks it so and prints it.
cache_end() {
  echo "$versions" >"$prefix/.versions"
  touch "$prefix/.complete"
  log "done ($(( SECONDS - started )) s)"
  echo "$prefix"
}

# Unpacks one source package into $work and prints its folder.
unpack() {
  ( cd "$work" && apt-get source -q --download-only "$1" >&2 && dpkg-source -x --no-check "$1"_*.dsc >&2 ) >/dev/null
  local dir
  dir=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name "$1-*" -print -quit)
  # Debian's patches leave configure.ac and friends newer than the generated
  # files, which would make the builds try to run the autotools: one time
  # stamp for every unpacked file keeps what the sources ship.
  find "$dir" -exec touch -h -d '2000-01-01 00:00:00' {} +
  echo "$dir"
}

# step NAME PACKAGE: runs build_NAME in the unpacked PACKAGE unless done.
# Each library has its stamp in the prefix, so a run that stopped half-way
# goes on where it stopped.
step() {
  local step_name=$1 pkg=$2
  [ -f "$prefix/.built-$step_name" ] && return
  log "$step_name ($(( SECONDS - started )) s)"
  local dir
  dir=$(unpack "$pkg")
  if ! ( cd "$dir" && "build_$step_name" ) >"$work/$step_name.log" 2>&1; then
    tail -40 "$work/$step_name.log" >&2
    log "$step_name failed"
    exit 1
  fi
  touch "$prefix/.built-$step_name"
}

# libcurl's configure options that leave HTTP and HTTPS only: every other
# protocol and every optional library off. The launcher speaks nothing else,
# and each of those libraries costs resident memory from the first moment.
curl_http_only=(
  --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-nghttp2
  --without-nghttp3 --without-ngtcp2 --without-librtmp --without-libssh2 --without-zlib
  --disable-ldap --disable-ldaps --disable-manual --disable-dict --disable-gopher
  --disable-imap --disable-mqtt --disable-pop3 --disable-rtsp --disable-smb --disable-smtp
  --disable-telnet --disable-tftp --disable-ftp --disable-file --without-gssapi
  --without-libgsasl --disable-ntlm-wb
)
