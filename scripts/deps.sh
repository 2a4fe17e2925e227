# Installs the Debian packages named in the arguments that are missing.
# Sourced by run.sh and test.sh.
install_missing() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build_packages=(g++ cmake make pkg-config libncurses-dev libsdl2-dev)
test_packages=(libgtest-dev libvterm-dev clang libclang-rt-14-dev clang-format tmux valgrind pulseaudio pulseaudio-utils socat telnet locales binkd crashmail systemd chromium websockify strace groff-base)

# The web caller's npm packages (xterm.js and puppeteer-core, pinned by
# tests/web/package-lock.json) in build-web/, which git ignores; Node.js and
# npm from Debian unless the machine has them already.
install_web_caller() {
    local here=$1
    command -v npm >/dev/null 2>&1 || install_missing nodejs npm
    local dir="$here/build-web"
    if cmp -s "$here/tests/web/package-lock.json" "$dir/package-lock.json" &&
        [ -d "$dir/node_modules" ]; then
        return 0
    fi
    mkdir -p "$dir"
    cp "$here/tests/web/package.json" "$here/tests/web/package-lock.json" "$dir/"
    echo "Installing the web caller's npm packages into $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
}
