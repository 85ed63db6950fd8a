# The Debian packages of the build and of the tests, and the step that
# installs the missing ones. Sourced by run.sh and test.sh.

KNIGI_BUILD_PACKAGES=(
    cmake
    g++
    make
    pkg-config
    qt6-base-dev
    qt6-base-dev-tools
    libsqlite3-dev
    libgl-dev
    libpq-dev
    librsvg2-bin
    libqt6svg6
)

KNIGI_TEST_PACKAGES=(
    "${KNIGI_BUILD_PACKAGES[@]}"
    xvfb
    xauth
    xdotool
    fonts-dejavu-core
    postgresql-15
    postgresql-client-15
    openssl
    util-linux
    clang-14
    clang-format-14
    libclang-rt-14-dev
    dpkg-dev
    lintian
    file
    man-db
    desktop-file-utils
    appstream
    hicolor-icon-theme
    x11-utils
)

# knigi_missing_packages NAME...: prints the names that are not installed.
knigi_missing_packages() {
    local package
    for package in "$@"; do
        if ! dpkg -s "$package" 2>/dev/null | grep -x 'Status: install ok installed' >/dev/null; then
            echo "$package"
        fi
    done
}

# knigi_ensure_packages NAME...: installs whichever of them are missing,
# through sudo unless running as root. Asks nothing, so it runs without a
# terminal.
knigi_ensure_packages() {
    local missing
    mapfile -t missing < <(knigi_missing_packages "$@")
    if [ "${#missing[@]}" -eq 0 ]; then
        return 0
    fi
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "Missing packages ${missing[*]}; install them as root (sudo is not available)." >&2
            return 1
        fi
        sudo=(sudo)
    fi
    echo "Installing ${missing[*]} ..."
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
}
