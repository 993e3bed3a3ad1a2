#!/usr/bin/env bash
# Builds the QUIC stack of the Windows build from Debian's source packages for
# x86_64-w64-mingw32, into a cached prefix of its own:
#   - GMP, nettle and GnuTLS as DLLs (they are LGPL: the package ships them
#     beside the programs, where a user can replace them);
#   - ngtcp2 with its GnuTLS crypto helper and nghttp3 as static libraries.
# Only the libraries are built: no documentation, tests or tools.
#
# The prefix is ${XDG_CACHE_HOME:-~/.cache}/quarix-win-quic/<key>/, keyed by
# the versions of the Linux packages, the compiler and the recipe number
# below; a finished prefix carries a .complete mark and is reused. The last
# line of standard output is the prefix.
#
# Environment: QX_WIN_QUIC_ROOT (where the prefixes live), QX_WIN_JOBS
# (parallel jobs, default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
target=x86_64-w64-mingw32
jobs="${QX_WIN_JOBS:-$(nproc)}"

log() { echo "win-quic: $*" >&2; }

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix cmake dpkg-dev make pkgconf m4
  autoconf automake libtool autopoint
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev nettle-dev libgmp-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q >&2
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null >&2
fi

# Bump when the recipe below changes, so old prefixes are not reused.
recipe=2
version_of() { dpkg-query -W -f='${Version}' "$1"; }
key="gmp-$(version_of libgmp-dev)_nettle-$(version_of nettle-dev)_gnutls-$(version_of libgnutls28-dev)"
key+="_ngtcp2-$(version_of libngtcp2-dev)_nghttp3-$(version_of libnghttp3-dev)"
key+="_gcc-$(version_of gcc-mingw-w64-x86-64-posix)_r${recipe}"
key="${key//[^A-Za-z0-9._+-]/_}"
deps_root="${QX_WIN_QUIC_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/quarix-win-quic}"
prefix="$deps_root/$key"

if [ -f "$prefix/.complete" ]; then
  log "QUIC libraries: $prefix (cached)"
  echo "$prefix"
  exit 0
fi

src_list=/etc/apt/sources.list.d/quarix-win-quic-src.list
# shellcheck source=scripts/deps/apt-source.sh
source "$root/scripts/deps/apt-source.sh"

started=$(date +%s)
log "QUIC libraries: building into $prefix (gnutls takes most of half an hour)"
mkdir -p "$deps_root"
work="$(mktemp -d "$deps_root/work.XXXXXX")"
rm -rf "$prefix"
mkdir -p "$prefix"
cd "$work"
add_src_list
for pkg in gmp nettle gnutls28 ngtcp2 nghttp3; do fetch_source "$pkg"; done
remove_src_list
trap - EXIT

srcdir() { find . -maxdepth 1 -type d -name "$1-*" | head -n1; }
# The C libraries carry no libgcc DLL of their own.
export CC="$target-gcc-posix" AR="$target-ar" RANLIB="$target-ranlib"
export CFLAGS="-O2" LDFLAGS="-static-libgcc -L$prefix/lib" CPPFLAGS="-I$prefix/include"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=

step() {  # step NAME DIR COMMAND...: runs the command in DIR, its output in a log there
  local name="$1" dir="$2"
  shift 2
  log "$name in $dir"
  (cd "$dir" && "$@") >"$work/$name.log" 2>&1 || {
    log "$name failed; the last lines of $work/$name.log:"
    tail -n 30 "$work/$name.log" >&2
    exit 1
  }
}

build_gmp() {
  # Debian's patch drops the documentation from Makefile.am and configure.ac;
  # the same edit in the generated files spares a run of the autotools.
  sed -i 's| doc/Makefile||; s|doc/Makefile ||' configure
  sed -i 's/^\(SUBDIRS = .*\) doc$/\1/' Makefile.in
  touch aclocal.m4 && touch configure Makefile.in config.in
  ./configure --host="$target" --prefix="$prefix" --enable-shared --disable-static --disable-cxx
  make -j"$jobs"
  make install
}

build_nettle() {
  ./configure --host="$target" --prefix="$prefix" --libdir="$prefix/lib" --enable-shared --disable-static \
    --disable-documentation --disable-openssl
  # The libraries only: no tools, test suite or examples.
  make -j"$jobs" all-here
  make install-here
}

# Native Windows locks for GnuTLS (its clock still comes from the toolchain's
# winpthreads DLL, which the build ships beside it).
build_gnutls() {
  # The unpacked tree pins gettext 0.20 in its m4 files, newer than Debian 12's
  # autopoint accepts after Debian's patches touched configure.ac; regenerate.
  rm -f m4/gettext.m4 m4/intlmacosx.m4 m4/nls.m4 m4/po.m4 m4/progtest.m4 m4/iconv.m4 m4/lib-ld.m4 \
    m4/lib-link.m4 m4/lib-prefix.m4 m4/host-cpu-c-abi.m4
  GTKDOCIZE=true autoreconf -fi
  ./configure --host="$target" --prefix="$prefix" --enable-shared --disable-static \
    --with-included-libtasn1 --with-included-unistring --without-p11-kit --without-idn \
    --without-tpm --without-tpm2 --without-zlib --without-brotli --without-zstd \
    --disable-doc --disable-manpages --disable-tests --disable-tools --disable-cxx --disable-guile \
    --disable-nls --disable-libdane --disable-gtk-doc --enable-threads=windows
  make -j"$jobs"
  make install
}

write_toolchain() {
  cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $target-gcc-posix)
set(CMAKE_CXX_COMPILER $target-g++-posix)
set(CMAKE_RC_COMPILER $target-windres)
set(CMAKE_FIND_ROOT_PATH $prefix /usr/$target)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

build_nghttp3() {
  cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF
  cmake --build build -j"$jobs"
  cmake --install build
}

build_ngtcp2() {
  cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DGNUTLS_INCLUDE_DIR="$prefix/include" -DGNUTLS_LIBRARY="$prefix/lib/libgnutls.dll.a"
  # Only the libraries: the examples and tests need more than this prefix has.
  cmake --build build -j"$jobs" --target ngtcp2_static ngtcp2_crypto_gnutls_static
  cmake --install build
}

step gmp "$(srcdir gmp)" build_gmp
step nettle "$(srcdir nettle)" build_nettle
step gnutls "$(srcdir gnutls28)" build_gnutls
write_toolchain
step nghttp3 "$(srcdir nghttp3)" build_nghttp3
step ngtcp2 "$(srcdir ngtcp2)" build_ngtcp2

cp versions.txt "$prefix/"
cd "$root"
touch "$prefix/.complete"
rm -rf "$work"
log "QUIC libraries ready in $(( ($(date +%s) - started) / 60 )) min: $(tr '\n' ' ' <"$prefix/versions.txt")"
echo "$prefix"
