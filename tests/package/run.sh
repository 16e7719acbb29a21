#!/usr/bin/env bash
# Installs libravlin0, libravlin-dev and python3-ravlin from the build folder, builds
# the consumer program against them with find_package, with pkg-config through CMake
# and with a plain compiler command line, runs each without LD_LIBRARY_PATH, runs the
# asyncio example with the system's python3 against the installed module and library,
# and removes the packages again. Exit 77 means skipped, with the reason on standard
# output.
set -euo pipefail
build=$1 source=$2 cxx=$3 generator=$4 version=$5

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "installing packages with dpkg needs root"
command -v dpkg >/dev/null || skip "dpkg is missing"
command -v pkg-config >/dev/null || skip "pkg-config is missing"

runtime=$(ls "$build"/libravlin0_"$version"_*.deb 2>/dev/null | head -1)
dev=$(ls "$build"/libravlin-dev_"$version"_*.deb 2>/dev/null | head -1)
python=$(ls "$build"/python3-ravlin_"$version"_*.deb 2>/dev/null | head -1)
[ -n "$runtime" ] && [ -n "$dev" ] && [ -n "$python" ] ||
    { echo "no packages in $build: run cpack first"; exit 1; }
# Never replace or remove an install that was there before the test, and leave
# the machine's files alone meanwhile (other builds may be using them): where it
# can, the test runs in a mount namespace of its own whose /usr, /etc and /var
# are overlays, so dpkg installs and removes there, over Ravlin's packages too
# when they are installed system-wide.
if [ -z "${RAVLIN_PACKAGE_OVERLAY:-}" ] && unshare --mount --propagation private true 2>/dev/null; then
    RAVLIN_PACKAGE_OVERLAY=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
overlaid=""
if [ -n "${RAVLIN_PACKAGE_OVERLAY:-}" ]; then
    layers=$(mktemp -d)
    overlaid=yes
    for d in usr etc var; do
        mkdir -p "$layers/$d/upper" "$layers/$d/work"
        if ! mount -t overlay overlay \
            -o "lowerdir=/$d,upperdir=$layers/$d/upper,workdir=$layers/$d/work" "/$d" 2>/dev/null; then
            overlaid=""
            umount /usr /etc /var 2>/dev/null || true
            break
        fi
    done
fi
if [ -n "$overlaid" ]; then
    echo "installing in overlays of /usr, /etc and /var, in a private mount namespace"
else
    for p in libravlin0 libravlin-dev python3-ravlin; do
        status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
        case "$status" in *" installed")
            skip "$p is already installed on this machine, and no overlay of /usr, /etc and /var could be made to install over it" ;;
        esac
    done
fi

work=$(mktemp -d)
cleanup() {
    dpkg --purge python3-ravlin libravlin-dev libravlin0 >/dev/null 2>&1 || true
    rm -rf "$work"
    if [ -n "${layers:-}" ]; then
        umount /usr /etc /var 2>/dev/null || true
        rm -rf "$layers"
    fi
}
trap cleanup EXIT

echo "== contents"
dpkg-deb -c "$runtime" | awk '{print $6}'
dpkg-deb -c "$dev" | awk '{print $6}'
dpkg-deb -c "$python" | awk '{print $6}'
echo "== install"
dpkg -i "$runtime" "$dev" "$python"
dpkg -L libravlin0 | grep -q 'libravlin\.so\.0' || { echo "libravlin0 lacks the shared library"; exit 1; }
for f in include/ravlin/ravlin.h cmake/Ravlin/RavlinConfig.cmake pkgconfig/ravlin.pc; do
    dpkg -L libravlin-dev | grep -q "$f" || { echo "libravlin-dev lacks $f"; exit 1; }
done
if dpkg -L libravlin0 | grep -q '\.h$'; then echo "libravlin0 carries headers"; exit 1; fi
dpkg -L python3-ravlin | grep -qx '/usr/lib/python3/dist-packages/ravlin.py' ||
    { echo "python3-ravlin lacks ravlin.py where python3 looks"; exit 1; }

echo "== ravlin.pc"
# Plain paths under the package's prefix, with no detour through the file's own folder.
pc=$(dpkg -L libravlin-dev | grep 'pkgconfig/ravlin\.pc$')
cat "$pc"
grep -qx 'prefix=/usr' "$pc" || { echo "ravlin.pc does not name the prefix /usr"; exit 1; }
includedir=$(pkg-config --variable=includedir ravlin)
[ "$includedir" = /usr/include ] || { echo "includedir is $includedir, not /usr/include"; exit 1; }
# pkg-config leaves out the system's own include folder unless asked to keep it.
cflags=$(echo $(PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 pkg-config --cflags ravlin))
[ "$cflags" = "-I/usr/include" ] || { echo "pkg-config --cflags gives '$cflags'"; exit 1; }

unset LD_LIBRARY_PATH
echo "== find_package and pkg-config through CMake"
cmake -S "$source/tests/consumers/package" -B "$work/cmake" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"
"$work/cmake/consumer_pc"

echo "== a plain command line"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -o "$work/plain" "$source/tests/consumers/main.cpp" $(pkg-config --cflags --libs ravlin)
"$work/plain"

echo "== the asyncio example against the installed module and library"
# The system's python3, which the package is for (another on PATH has its own module path).
if [ -x /usr/bin/python3 ]; then
    # From a folder outside the source tree, with nothing pointing at the build.
    unset RAVLIN_LIBRARY PYTHONPATH
    cp "$source/examples/python/asyncio_echo.py" "$work/"
    for flag in "" --udp; do
        out=$(cd "$work" && /usr/bin/python3 -I asyncio_echo.py $flag --count 50)
        echo "$out"
        echo "$out" | grep -q '^ravlin from /usr/lib/python3/dist-packages/ravlin.py$' ||
            { echo "the example did not use the installed module"; exit 1; }
    done
else
    echo "no /usr/bin/python3 on this machine: the Python package is installed but not run"
fi
echo "== packages installed, used and removed"
