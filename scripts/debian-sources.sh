# Sourced by the scripts that build libraries from Debian's own source
# packages into a cache folder outside the repository (scripts/windows-deps,
# scripts/linux-deps).
#
# Each library is cached on its own, in ROOT/lib/NAME-KEY, where KEY covers
# its source package's version, its build function (build_NAME, and its
# helpers build_NAME_*), the caller's shared build settings, the compiler
# and the keys of the libraries it builds on: a new version of one library
# rebuilds it and what builds on it, nothing else. The folder the caller prints, ROOT/KEY, is one prefix holding a copy
# of every library (KEY covers theirs), which builds point at.
#
# The caller sets `name` (for its log lines) and `cached_only` (1 for a cache
# check that builds nothing), defines build_NAME for each library (run in the
# unpacked sources with `prefix`, the library's own folder, and `deps`, one
# prefix holding the libraries it builds on), optionally `build_environment`
# (run before each build function) and `finish_prefix` (run in the final
# prefix before it counts as complete), then calls
#   cache_begin ROOT TOOL SETTINGS
#   library NAME PACKAGE [DEPENDENCY...]   (once per library, dependencies first)
#   cache_end
# PACKAGE is a source package of the machine's release, or PACKAGE=VERSION
# from Debian's next release ($later_suite), which apt looks up through a
# source list and package lists of these scripts' own (under ROOT/apt), so
# the machine's own apt never sees that release.

log() { printf '%s: %s\n' "$name" "$*" >&2; }

later_suite=trixie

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

# apt for the later release's source packages: its own source list, package
# lists and download cache under the cache root.
later_apt_dir() { echo "$cache_root/apt/$later_suite"; }
later_apt_options() {
  local d
  d=$(later_apt_dir)
  printf '%s\n' -o "Dir::Etc::sourcelist=$d/$later_suite.sources" -o Dir::Etc::sourceparts=- \
    -o "Dir::State::Lists=$d/lists" -o "Dir::Cache=$d/cache"
}
later_apt() {
  local opts
  mapfile -t opts < <(later_apt_options)
  "$1" "${opts[@]}" "${@:2}"
}
later_apt_update() {
  local d
  d=$(later_apt_dir)
  mkdir -p "$d/lists/partial" "$d/cache/archives/partial"
  cat >"$d/$later_suite.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $later_suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  log "updating the $later_suite source list"
  later_apt apt-get update -q >&2
}

# The first version apt offers. awk reads to the end: a reader that stops
# early would end apt-cache with SIGPIPE, which pipefail turns into a failure.
source_version() {
  apt-cache showsrc "$1" 2>/dev/null | awk '$1 == "Version:" && v == "" { v = $2 } END { print v }'
}

# Whether the later release's source list offers PACKAGE at VERSION.
later_has() {
  [ -d "$(later_apt_dir)/lists" ] || return 1
  later_apt apt-cache showsrc "$1" 2>/dev/null | awk -v v="$2" '$1 == "Version:" && $2 == v { f = 1 } END { exit !f }'
}

# package_version PACKAGE[=VERSION]: the version a build takes; fails when
# apt does not know it (after one package list update unless cached_only).
package_version() {
  local pkg=${1%%=*} v
  if [ "$pkg" != "$1" ]; then
    v=${1#*=}
    later_has "$pkg" "$v" && { echo "$v"; return; }
    [ "$cached_only" = 0 ] || return 1
    later_apt_update
    later_has "$pkg" "$v" || { log "source package $pkg $v not found in $later_suite"; return 1; }
    echo "$v"
    return
  fi
  v=$(source_version "$pkg")
  if [ -z "$v" ]; then
    [ "$cached_only" = 0 ] || return 1
    log "no source package $pkg (apt-get update needed?)"
    apt-get update -q >&2
    v=$(source_version "$pkg")
    [ -n "$v" ] || { log "source package $pkg not found"; return 1; }
  fi
  echo "$v"
}

# cache_begin ROOT TOOL SETTINGS: TOOL is the compiler's version line,
# SETTINGS the text of everything the build functions share (flags, helper
# functions, toolchain files); both go into every library's key.
cache_begin() {
  cache_root=$1 cache_tool=$2 cache_settings=$3
  if [ "$cached_only" = 1 ]; then
    have_sources || exit 1
  else
    ensure_sources
  fi
  declare -gA lib_key=() lib_dir=()
  lib_order=() versions="" started=$SECONDS work=""
}

# A temporary folder for sources and logs, gone on exit.
work_dir() {
  if [ -z "$work" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-$name.XXXXXX")
    trap 'rm -rf "$work"' EXIT
  fi
}

# merge_prefixes TARGET PLACE FOLDER...: copies each library folder into
# TARGET and points the copied pkg-config and libtool files at PLACE, where
# TARGET will be used.
merge_prefixes() {
  local target=$1 place=$2 f
  shift 2
  mkdir -p "$target/include" "$target/lib/pkgconfig"
  for f in "$@"; do
    cp -a "$f/." "$target/"
  done
  rm -f "$target/.complete"
  find "$target/lib" -maxdepth 2 \( -name '*.pc' -o -name '*.la' \) -print0 |
    while IFS= read -r -d '' f; do
      sed -i -E "s|$cache_root/lib/[A-Za-z0-9_.+-]+|$place|g" "$f"
    done
}

# unpack PACKAGE VERSION LATER: unpacks the source package into $work and
# prints its folder (LATER is 1 for the later release's). The machine's own releases go through apt-get source; the later
# release's .dsc is not always on the mirror, so its tarballs are fetched
# alone, checked against the index's SHA-256 sums, unpacked and Debian's
# patch series applied.
unpack() {
  local pkg=$1 v=$2 later=$3 dir src
  dir=$work/src-$pkg
  mkdir -p "$dir"
  if [ "$later" = 1 ]; then
    ( cd "$dir" && { later_apt apt-get source -q --download-only "$pkg=$v" >&2 || true; } )
    local sums file sum
    sums=$(later_apt apt-cache showsrc "$pkg" 2>/dev/null | awk -v v="$v" '
      done { next }
      /^$/ { if (hit) done = 1; else n = 0; s = 0; next }
      $1 == "Version:" { hit = $2 == v }
      $1 == "Checksums-Sha256:" { s = 1; next }
      s && /^ / { sums[n++] = $1 " " $3; next } { s = 0 }
      END { if (hit) for (i = 0; i < n; i++) print sums[i] }')
    [ -n "$sums" ] || { log "no checksums for $pkg $v"; return 1; }
    local orig="" debian=""
    while read -r sum file; do
      case $file in
        *.orig.tar.*.asc | *.dsc) continue ;;
        *.orig.tar.*) orig=$file ;;
        *.debian.tar.*) debian=$file ;;
      esac
      [ -f "$dir/$file" ] || { log "$file was not downloaded"; return 1; }
      echo "$sum  $dir/$file" | sha256sum -c --quiet - >&2 || { log "$file: checksum mismatch"; return 1; }
    done <<<"$sums"
    [ -n "$orig" ] && [ -n "$debian" ] || { log "$pkg $v: no upstream or Debian tarball"; return 1; }
    tar -xf "$dir/$orig" -C "$dir" >&2 || return 1
    src=$(find "$dir" -maxdepth 1 -mindepth 1 -type d -print -quit)
    [ -n "$src" ] || return 1
    tar -xf "$dir/$debian" -C "$src" >&2 || return 1
    if [ -f "$src/debian/patches/series" ]; then
      local patch
      grep -v -e '^#' -e '^[[:space:]]*$' "$src/debian/patches/series" | while read -r patch _; do
        patch -d "$src" -p1 --no-backup-if-mismatch -s <"$src/debian/patches/$patch" >&2 ||
          { log "$pkg: patch $patch does not apply"; exit 1; }
      done || return 1
    fi
  else
    ( cd "$dir" && apt-get source -q --download-only "$pkg=$v" >&2 &&
      dpkg-source -x --no-check "${pkg}_${v#*:}.dsc" >&2 ) >/dev/null || return 1
  fi
  src=$(find "$dir" -maxdepth 1 -mindepth 1 -type d -print -quit)
  [ -n "$src" ] || return 1
  # Debian's patches leave configure.ac and friends newer than the generated
  # files, which would make the builds try to run the autotools: one time
  # stamp for every unpacked file keeps what the sources ship.
  find "$src" -exec touch -h -d '2000-01-01 00:00:00' {} +
  echo "$src"
}

# library NAME PACKAGE[=VERSION] [DEPENDENCY...]: the library's folder,
# built by build_NAME unless it is cached. A cache check that misses ends the
# script with 1.
library() {
  local lib=$1 spec=$2 pkg=${2%%=*} v key dir d later=0
  shift 2
  [ "$pkg" = "$spec" ] || later=1
  v=$(package_version "$spec") || exit 1
  key=$( {
    echo "$pkg=$v"
    declare -f "build_$lib" $(compgen -A function "build_${lib}_") build_environment 2>/dev/null || true
    echo "$cache_settings"
    echo "$cache_tool"
    for d in "$@"; do echo "$d=${lib_key[$d]}"; done
  } | sha256sum | cut -c1-16)
  dir=$cache_root/lib/$lib-$key
  lib_key[$lib]=$key lib_dir[$lib]=$dir
  lib_order+=("$lib")
  versions+="$pkg=$v "
  [ -f "$dir/.complete" ] && return
  [ "$cached_only" = 0 ] || exit 1
  work_dir
  log "$lib: building $pkg $v into $dir ($(( SECONDS - started )) s)"
  rm -rf "$dir"
  mkdir -p "$dir"
  local deps=$work/deps-$lib folders=() src
  for d in "$@"; do folders+=("${lib_dir[$d]}"); done
  merge_prefixes "$deps" "$deps" "${folders[@]}"
  src=$(unpack "$pkg" "$v" "$later") || { log "$lib: cannot unpack $pkg $v"; exit 1; }
  if ! (
    cd "$src" && prefix=$dir && deps=$deps &&
      if declare -F build_environment >/dev/null; then build_environment; fi && "build_$lib"
  ) >"$work/$lib.log" 2>&1; then
    tail -40 "$work/$lib.log" >&2
    log "$lib failed"
    exit 1
  fi
  echo "$pkg=$v" >"$dir/.versions"
  touch "$dir/.complete"
}

# The prefix with every library: prints its path, building it from the
# library folders when it does not exist yet.
cache_end() {
  local l key prefix folders=()
  key=$( {
    for l in "${lib_order[@]}"; do echo "$l=${lib_key[$l]}"; done
    declare -f finish_prefix merge_prefixes 2>/dev/null || true
  } | sha256sum | cut -c1-16)
  prefix=$cache_root/$key
  if [ -f "$prefix/.complete" ]; then
    [ -z "$work" ] && log "cached: $versions"
    echo "$prefix"
    exit 0
  fi
  [ "$cached_only" = 0 ] || exit 1
  for l in "${lib_order[@]}"; do folders+=("${lib_dir[$l]}"); done
  # Built beside its place and renamed into it, so it is complete or absent.
  local staging=$cache_root/.staging-$key-$$
  rm -rf "$staging"
  merge_prefixes "$staging" "$prefix" "${folders[@]}"
  if declare -F finish_prefix >/dev/null; then (cd "$staging" && finish_prefix); fi
  echo "$versions" >"$staging/.versions"
  touch "$staging/.complete"
  rm -rf "$prefix"
  mv "$staging" "$prefix"
  log "done ($(( SECONDS - started )) s): $versions"
  echo "$prefix"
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

# ngtcp2 with its GnuTLS crypto helper, static, library only, through its
# CMake build (Debian ships no generated configure for every release).
# Arguments: further CMake options.
build_ngtcp2_common() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON -DENABLE_LIB_ONLY=ON \
    -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF -DBUILD_TESTING=OFF "$@"
  cmake --build build -j"$jobs" --target ngtcp2_static ngtcp2_crypto_gnutls_static
  cmake --install build
}
