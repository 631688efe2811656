#!/usr/bin/env bash
# Restores the WebView2 SDK (NuGet package Microsoft.Web.WebView2) at the pinned version with the
# dotnet CLI and prints the package's folder on the last line of its output. The Windows build
# compiles against its WebView2.h and ships its x64 WebView2Loader.dll and licence beside the
# program; the CMake configure step of a Windows build runs this script, and so can the installer.
# The package is checked against the pinned SHA-512 before anything of it is used: NuGet verifies
# the publisher's signature, the pin makes sure it is the very package the project was tested with.
# Seconds when the package is already there. Usage: restore-webview2.sh
set -euo pipefail

VERSION=1.0.4314.35
SHA512=cOaiVqP3BmQHMnxGpZzANM22tUXgycrisyJHjIGNzIaMsm8iXj7Kx+ceYg+RbYwJtzT009qfcFTocvVLY+ekMw==
packages=${VISTREL_NUGET_PACKAGES:-${XDG_CACHE_HOME:-$HOME/.cache}/vistrel/nuget}
sdk=$packages/microsoft.web.webview2/$VERSION
nupkg=$sdk/microsoft.web.webview2.$VERSION.nupkg

export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1

package_intact() {
  [ -f "$nupkg" ] && [ -f "$sdk/build/native/include/WebView2.h" ] &&
    [ -f "$sdk/build/native/x64/WebView2Loader.dll" ] &&
    [ "$(openssl dgst -sha512 -binary "$nupkg" | base64 -w0)" = "$SHA512" ]
}

if ! package_intact; then
  command -v dotnet >/dev/null || { echo "the dotnet CLI is needed to restore the WebView2 SDK" >&2; exit 1; }
  # A project of its own that only references the package: restore fetches it by name.
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  framework=net$(dotnet --version | cut -d. -f1-2)
  cat >"$work/webview2-sdk.csproj" <<EOF
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>$framework</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="[$VERSION]" /></ItemGroup>
</Project>
EOF
  dotnet restore "$work/webview2-sdk.csproj" --packages "$packages" --verbosity quiet >&2
  package_intact || { echo "the restored WebView2 SDK $VERSION does not match its pinned SHA-512" >&2; exit 1; }
fi
echo "$sdk"
