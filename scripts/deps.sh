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
test_packages=(libgtest-dev libvterm-dev clang libclang-rt-14-dev clang-format tmux valgrind pulseaudio pulseaudio-utils socat telnet locales binkd crashmail systemd)
