#!/usr/bin/env bash
# Cross-builds libogg, opus and opusfile as static libraries for
# x86_64-w64-mingw32 from Debian's source packages, into a cache folder.
#
# Usage: scripts/build-deps.sh
#   DEPS_CACHE  cache folder (default: <repo>/.deps)
#   JOBS        parallel make jobs (default: nproc)
#
# Our own changes to a library's source are scripts/patches/<pkg>-*.patch,
# applied in name order to the unpacked Debian source (a patch that does not
# apply stops the build).
#
# Layout of the cache:
#   src/                        apt-get source downloads and unpacked trees
#   logs/<pkg>.log              configure/make output
#   stamps/<pkg>-<version>[+<patches>]  present once that library is installed;
#                               <patches> is a digest of its patches, if any
#   x86_64-w64-mingw32/         install prefix (include/, lib/, lib/pkgconfig/)
#   apt/                        the source fetch's own apt sources, lists and cache
#
# A library whose stamp exists is never touched again; delete its stamp (or
# the whole cache) to rebuild it. A change to its patches changes the stamp's
# name, so a cache built before it rebuilds that library (the others link it
# statically into the module, so they need no rebuild). The prefix is printed
# on the last line.
# The machine's apt configuration is read, never written: the deb-src entries
# for the fetch live in apt/ above. Needs root to install the build tools.
set -euo pipefail

host=x86_64-w64-mingw32
cc=$host-gcc-posix

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${DEPS_CACHE:-$repo/.deps}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
prefix=$cache/$host
stamps=$cache/stamps
jobs=${JOBS:-$(nproc)}

# source package, pinned upstream version, extra configure arguments.
# Order matters: each one builds against the prefix of those before it.
libs=(
    "libogg 1.3.5"
    "opus 1.3.1 --enable-rtcd --disable-doc --disable-extra-programs"
    "opusfile 0.12 --disable-http --disable-examples --disable-doc"
)

# mingw's fortify wrappers call __memcpy_chk and friends from libssp, which
# the DLL must not depend on. opus 1.3.1's configure appends
# -D_FORTIFY_SOURCE=2 on its own and has no switch against it; its probe only
# backs off when _FORTIFY_SOURCE is already defined, hence the explicit =0.
cflags="-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=0"

patches_of() {
    local p
    for p in "$repo"/scripts/patches/"$1"-*.patch; do
        [[ -f $p ]] && echo "$p"
    done
    return 0
}

stamp_of() {
    local -a patches
    mapfile -t patches < <(patches_of "$1")
    if ((${#patches[@]})); then
        echo "$stamps/$1-$2+$(cat "${patches[@]}" | sha256sum | cut -c1-12)"
    else
        echo "$stamps/$1-$2"
    fi
}

pending=()
for entry in "${libs[@]}"; do
    read -r pkg ver _ <<<"$entry"
    [[ -e $(stamp_of "$pkg" "$ver") ]] || pending+=("$entry")
done
if ((${#pending[@]} == 0)); then
    echo "$prefix"
    exit 0
fi

die() { echo "build-deps: error: $*" >&2; exit 1; }
say() { echo "build-deps: $*" >&2; }

mkdir -p "$cache/src" "$cache/logs" "$stamps" "$prefix"
# The cache may live inside any work tree; keep it out of git wherever it is.
[[ -e $cache/.gitignore ]] || echo '*' >"$cache/.gitignore"

# Concurrent runs (e.g. two build trees configuring at once) would trample
# each other's source trees.
exec 9>"$cache/.lock"
flock 9
# Re-check under the lock: another run may have finished meanwhile.
todo=()
for entry in "${pending[@]}"; do
    read -r pkg ver _ <<<"$entry"
    [[ -e $(stamp_of "$pkg" "$ver") ]] || todo+=("$entry")
done

# ---------------------------------------------------------------- apt

wait_for_apt() {
    command -v fuser >/dev/null || return 0
    local waited=0
    while fuser /var/lib/dpkg/lock-frontend /var/lib/apt/lists/lock >/dev/null 2>&1; do
        ((waited)) || say "waiting for another apt/dpkg process to finish"
        waited=1
        sleep 5
    done
}

apt_opts=(-q -o DPkg::Lock::Timeout=1800)
updated=0
apt_update() {
    ((updated)) && return 0
    wait_for_apt
    apt-get "${apt_opts[@]}" update >&2
    updated=1
}

# The source fetch's private apt: its own source list and parts, package
# lists and cache, all inside the cache folder.
aptdir=$cache/apt
src_apt_opts=(
    -o Dir::Etc::SourceList="$aptdir/sources.list"
    -o Dir::Etc::SourceParts="$aptdir/sources.list.d"
    -o Dir::State::Lists="$aptdir/lists"
    -o Dir::Cache="$aptdir/cache"
    -o APT::Sandbox::User=root
)
src_apt_get() { apt-get "${apt_opts[@]}" "${src_apt_opts[@]}" "$@"; }
src_apt_cache() { apt-cache "${src_apt_opts[@]}" "$@"; }

source_files() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [[ -f $f ]] && echo "$f"
    done
    return 0
}

# Reads the configured apt sources (one-line and deb822 files alike) and
# prints deb822 deb-src stanzas mirroring the enabled deb entries of this
# release (third-party repositories rarely carry sources, and one failing
# index breaks apt-get update).
derive_sources() {
    local codename
    # shellcheck source=/dev/null
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    # shellcheck disable=SC2046
    awk -v codename="$codename" '
        function suite_ok(s) {
            return codename == "" || s == codename || index(s, codename "-") == 1 || index(s, codename "/") == 1
        }
        function has_word(list, w,   n, a, i) {
            n = split(list, a, /[ \t]+/)
            for (i = 1; i <= n; i++) if (a[i] == w) return 1
            return 0
        }
        function emit(uris, suites, comps, signed,   n, a, i, keep) {
            if (uris ~ /^[ \t]*$/ || uris ~ /cdrom:/) return
            keep = ""
            n = split(suites, a, /[ \t]+/)
            for (i = 1; i <= n; i++) if (a[i] != "" && suite_ok(a[i])) keep = keep (keep == "" ? "" : " ") a[i]
            if (keep == "") return
            if (out != "") out = out "\n"
            out = out "Types: deb-src\nURIs: " uris "\nSuites: " keep "\n"
            if (comps != "") out = out "Components: " comps "\n"
            if (signed != "") out = out "Signed-By:" signed "\n"
        }
        function flush() {
            if (nfields && tolower(f["enabled"]) != "no" && has_word(f["types"], "deb"))
                emit(f["uris"], f["suites"], f["components"], raw["signed-by"])
            delete f; delete raw; nfields = 0; cur = ""
        }
        FNR == 1 { flush() }
        FILENAME ~ /\.sources$/ {
            if ($0 ~ /^#/) next
            if ($0 ~ /^[ \t]*$/) { flush(); next }
            if ($0 ~ /^[ \t]/) {
                if (cur != "") {
                    raw[cur] = raw[cur] "\n" $0
                    v = $0; sub(/^[ \t]+/, "", v); f[cur] = f[cur] " " v
                }
                next
            }
            k = $0; sub(/:.*/, "", k); k = tolower(k)
            v = $0; sub(/^[^:]*:/, "", v)
            raw[k] = v
            sub(/^[ \t]+/, "", v); sub(/[ \t]+$/, "", v)
            f[k] = v; cur = k; nfields++
            next
        }
        {
            line = $0; sub(/#.*/, "", line)
            n = split(line, t, /[ \t]+/)
            i = 1; while (i <= n && t[i] == "") i++
            if (i > n) next
            type = t[i++]
            if (type != "deb") next
            signed = ""
            if (t[i] ~ /^\[/) {
                opts = ""
                while (i <= n) { opts = opts " " t[i]; if (t[i++] ~ /\]$/) break }
                gsub(/[\[\]]/, " ", opts)
                m = split(opts, o, /[ \t]+/)
                for (j = 1; j <= m; j++) if (o[j] ~ /^signed-by=/) { signed = o[j]; sub(/^signed-by=/, " ", signed) }
            }
            uri = t[i++]; suite = t[i++]; comps = ""
            for (; i <= n; i++) if (t[i] != "") comps = comps (comps == "" ? "" : " ") t[i]
            emit(uri, suite, comps, signed)
        }
        END {
            flush()
            printf "%s", out
        }
    ' $(source_files)
}

# Earlier versions of this script wrote their deb-src entry into the machine's
# apt sources. Take back that file, and only when it is recognisably ours.
forget_old_source_entry() {
    local file=/etc/apt/sources.list.d/build-deps-src.sources
    local mark='# Written by build-deps.sh: source packages for the cross-built libraries.'
    [[ -f $file && $(head -n 1 "$file") == "$mark" ]] || return 0
    rm -f "$file"
    say "removed $file, left by an earlier version of this script"
}

# Fresh private lists for each run that fetches: a stale list finds nothing.
setup_source_apt() {
    local derived
    derived=$(derive_sources)
    [[ -n $derived ]] || die "no Debian deb entries found in the apt sources to derive deb-src entries from"
    rm -rf "$aptdir"
    mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
    : >"$aptdir/sources.list"
    printf '%s\n' "$derived" >"$aptdir/sources.list.d/build-deps-src.sources"
    say "reading the source package lists into $aptdir"
    src_apt_get update >&2
}

ensure_tools() {
    local pkgs=(dpkg-dev patch autoconf automake libtool pkg-config make
                gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix)
    local missing=() p
    for p in "${pkgs[@]}"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qx 'install ok installed' || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    say "installing ${missing[*]}"
    apt_update
    wait_for_apt
    DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install -y --no-install-recommends "${missing[@]}" >&2
}

# Newest source version of $1 whose upstream part is $2.
pick_version() {
    local pkg=$1 ver=$2 best="" v
    while read -r v; do
        [[ $v =~ ^([0-9]+:)?${ver//./\\.}- ]] || continue
        if [[ -z $best ]] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
    done < <(src_apt_cache showsrc --only-source "$pkg" 2>/dev/null | sed -n 's/^Version: //p')
    echo "$best"
}

# ---------------------------------------------------------------- build

log=""
run() {
    "$@" >>"$log" 2>&1 || {
        echo "build-deps: error: '$*' failed in $PWD; last lines of $log:" >&2
        tail -n 40 "$log" >&2
        exit 1
    }
}

# configure.ac or a Makefile.am newer than what was generated from it: a
# Debian patch touched the build system, or the tarball shipped none.
needs_autoreconf() {
    [[ -x configure && -f aclocal.m4 ]] || return 0
    [[ configure.ac -nt configure ]] && return 0
    local am
    while IFS= read -r am; do
        [[ -f ${am%.am}.in && ! $am -nt ${am%.am}.in ]] || return 0
    done < <(find . -name Makefile.am -not -path './debian/*')
    return 1
}

# A configure that quietly dropped run-time CPU detection or the SSE4.1
# kernels must not pass. (1.3.1 has no AVX kernels; AVX is only a detection
# level there, which still has to be compiled in.)
check_opus_build() {
    local d syms
    for d in OPUS_HAVE_RTCD OPUS_X86_MAY_HAVE_SSE4_1 OPUS_X86_MAY_HAVE_AVX; do
        grep -q "^#define $d 1" config.h || die "opus: $d is not enabled in config.h"
    done
    syms=$("$host-nm" .libs/libopus.a | grep -c ' T .*_sse4_1$' || true)
    ((syms > 0)) || die "opus: no SSE4.1 kernels in libopus.a"
}

check_no_fortify() {
    local lib chk
    for lib in "$@"; do
        # ___chkstk_ms (stack probing) comes from libgcc and is fine.
        chk=$("$host-nm" "$lib" | grep -E '__[a-z0-9_]+_chk$|__stack_chk_' || true)
        [[ -z $chk ]] || die "$lib references fortify helpers (would need libssp):"$'\n'"$chk"
    done
}

# Relocatable .pc files, so the cache can be moved or shared between trees.
relocate_pc() {
    local pc
    for pc in "$@"; do
        sed -i "s|^prefix=.*|prefix=\${pcfiledir}/../..|" "$pc"
        ! grep -qF "$prefix" "$pc" || die "$pc still carries an absolute path"
    done
}

build_one() {
    local pkg=$1 ver=$2; shift 2
    local args=("$@") full dir
    log=$cache/logs/$pkg.log
    : >"$log"

    full=$(pick_version "$pkg" "$ver")
    [[ -n $full ]] || die "$pkg: no source version $ver-* available from apt (apt-cache showsrc $pkg shows: $(src_apt_cache showsrc --only-source "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | tr '\n' ' '))"
    say "$pkg: fetching source $full"

    dir=$cache/src/$pkg-$ver
    rm -rf "$dir"
    (cd "$cache/src" && run src_apt_get source --only-source "$pkg=$full")
    [[ -d $dir ]] || die "$pkg: apt-get source did not unpack into $dir (log: $log)"
    local got
    got=$(dpkg-parsechangelog -l "$dir/debian/changelog" -S Version)
    [[ $got == "$full" ]] || die "$pkg: unpacked $got, expected $full"
    [[ ${got#*:} == "$ver"-* ]] || die "$pkg: upstream version of $got is not $ver"

    cd "$dir"
    local patch
    while IFS= read -r patch; do
        say "$pkg: applying ${patch#"$repo"/}"
        echo "== patch ${patch#"$repo"/}" >>"$log"
        patch -p1 --forward --batch --no-backup-if-mismatch -r - <"$patch" >>"$log" 2>&1 ||
            die "$pkg: ${patch#"$repo"/} does not apply to the source $full; last lines of $log:"$'\n'"$(tail -n 20 "$log")"
    done < <(patches_of "$pkg")
    if needs_autoreconf; then
        say "$pkg: regenerating the build system"
        run autoreconf -fi
    fi
    say "$pkg: configuring"
    run ./configure \
        --build="$build" \
        --host="$host" --prefix="$prefix" \
        --enable-static --disable-shared \
        "${args[@]}" \
        CC="$cc" CFLAGS="$cflags" CPPFLAGS="" LDFLAGS="" LIBS="" \
        PKG_CONFIG=pkg-config
    say "$pkg: building (make -j$jobs)"
    run make -j"$jobs"
    if [[ $pkg == opus ]]; then check_opus_build; fi
    run make install

    # Static archives need no .la files, and theirs carry absolute paths.
    rm -f "$prefix"/lib/*.la
    shopt -s nullglob
    local archives=("$prefix"/lib/*.a) pcs=("$prefix"/lib/pkgconfig/*.pc)
    shopt -u nullglob
    ((${#archives[@]})) || die "$pkg: make install put no static library into $prefix/lib"
    check_no_fortify "${archives[@]}"
    relocate_pc "${pcs[@]}"

    # Stamps of the same version built with other patches (or none) are stale.
    rm -f "$stamps/$pkg-$ver" "$stamps/$pkg-$ver+"*
    {
        printf 'source %s\nconfigure %s\ncflags %s\n' "$full" "${args[*]}" "$cflags"
        while IFS= read -r patch; do
            printf 'patch %s %s\n' "${patch#"$repo"/}" "$(sha256sum <"$patch" | cut -d' ' -f1)"
        done < <(patches_of "$pkg")
    } >"$(stamp_of "$pkg" "$ver")"
    say "$pkg: done"
    cd "$cache"
}

if ((${#todo[@]})); then
    command -v apt-get >/dev/null || die "apt-get not found; this script expects a Debian machine"
    ((EUID == 0)) || die "must run as root (installs build tools)"
    ensure_tools
    forget_old_source_entry
    setup_source_apt
    # An explicit --build keeps configure in cross mode even where wine is
    # registered with binfmt_misc and would run the test programs.
    build=$(dpkg-architecture -qDEB_BUILD_GNU_TYPE 2>/dev/null)
    [[ -n $build ]] || die "dpkg-architecture could not tell the build system type"

    # Only our own prefix: host .pc files describe native libraries.
    export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
    unset PKG_CONFIG_SYSROOT_DIR
    mkdir -p "$PKG_CONFIG_LIBDIR"

    for entry in "${todo[@]}"; do
        read -r -a words <<<"$entry"
        build_one "${words[@]}"
    done
fi

echo "$prefix"
