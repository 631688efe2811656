#!/usr/bin/env bash
# Installs the Debian packages the receiver needs. Usage: install-deps.sh [build|run|test|airplay|airplay-windows|windows|package|powershell]...
# Skips apt entirely when everything asked for is already present. "powershell": PowerShell 7, the
# dotnet global tool (~/.dotnet/tools/pwsh), which executes the Windows scripts in the tests.
set -euo pipefail

BUILD_PKGS=(cmake ninja-build g++ clang-14 pkg-config libboost1.81-dev nlohmann-json3-dev libpugixml-dev
  libicu-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  libgtest-dev libgmock-dev libbenchmark-dev ccache)
RUN_PKGS=(gstreamer1.0-libav gstreamer1.0-plugins-good gstreamer1.0-plugins-bad fonts-noto-cjk
  xvfb xauth dbus-x11)
TEST_PKGS=(chromium ffmpeg libavcodec-dev xdotool iproute2 avahi-daemon avahi-utils dnsutils libclang-rt-14-dev
  imagemagick curl nodejs dunst procps python3 python3-cryptography pulseaudio pulseaudio-utils)
# The AirPlay server (scripts/build-airplay.sh): its build libraries (FFmpeg's decoders for the sound).
AIRPLAY_PKGS=(cmake ninja-build g++ pkg-config patch libssl-dev libplist-dev libavcodec-dev)
# The AirPlay server's core and its libraries cross-built for Windows
# (scripts/build-airplay-windows.sh): libplist's autotools build, BoringSSL and UxPlay's lib/ with CMake.
AIRPLAY_WINDOWS_PKGS=(cmake ninja-build ccache g++-mingw-w64-x86-64-posix pkg-config patch make autoconf
  automake libtool dpkg-dev xz-utils debian-archive-keyring)
# The Windows cross-build and its tests under Wine: the host's ICU generates the Unicode tables,
# Boost and nlohmann/json are used as headers, GoogleTest is built from its sources; the tray and
# window tests run on an Xvfb display (xdotool answers the program's message box) and save a
# screenshot with ImageMagick; Debian's ffmpeg encodes the sound that the Windows build of FFmpeg's
# decoders is tested on. The WebView2 SDK comes from NuGet through the machine's dotnet CLI
# (scripts/restore-webview2.sh), checked with openssl.
WINDOWS_PKGS=(cmake ninja-build g++ ccache g++-mingw-w64-x86-64-posix wine64 libicu-dev libboost1.81-dev
  nlohmann-json3-dev googletest iproute2 xvfb xauth xdotool imagemagick openssl nsis python3 ffmpeg)
# The .deb (CPack, dpkg-shlibdeps) and its checks: lintian, the desktop entry's and the AppStream
# metadata's validators.
PACKAGE_PKGS=(dpkg-dev binutils xz-utils lintian appstream desktop-file-utils)

POWERSHELL_VERSION=7.6.9
install_powershell() {
  command -v dotnet >/dev/null || { echo "the dotnet CLI is needed to install PowerShell" >&2; exit 1; }
  export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
  local listed
  listed=$(dotnet tool list --global | awk 'tolower($1) == "powershell" { print $2 }')
  [ "$listed" = "$POWERSHELL_VERSION" ] && [ -x "$HOME/.dotnet/tools/pwsh" ] && return 0
  if [ -n "$listed" ]; then
    dotnet tool update --global PowerShell --version "$POWERSHELL_VERSION"
  else
    dotnet tool install --global PowerShell --version "$POWERSHELL_VERSION"
  fi
}

wanted=()
for kind in "$@"; do
  case "$kind" in
    powershell) install_powershell ;;
    build) wanted+=("${BUILD_PKGS[@]}") ;;
    run) wanted+=("${RUN_PKGS[@]}") ;;
    test) wanted+=("${TEST_PKGS[@]}") ;;
    airplay) wanted+=("${AIRPLAY_PKGS[@]}") ;;
    airplay-windows) wanted+=("${AIRPLAY_WINDOWS_PKGS[@]}") ;;
    windows) wanted+=("${WINDOWS_PKGS[@]}") ;;
    package) wanted+=("${PACKAGE_PKGS[@]}") ;;
    *) echo "unknown package set: $kind" >&2; exit 2 ;;
  esac
done

missing=()
# The machine's Node.js may come with its own npm; Debian's npm would conflict with it.
if [[ " ${wanted[*]} " == *" nodejs "* ]] && ! command -v npm >/dev/null; then wanted+=(npm); fi
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
