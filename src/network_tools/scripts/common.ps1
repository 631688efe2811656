# Opening shared by the receiver's PowerShell scripts. The text travels as one -Command argument,
# so the scripts quote with single quotes only.
$ErrorActionPreference = 'Stop'

# An unhandled error ends the script with exit code 1 and its message as the last line of the
# error output, which the receiver shows to the user.
trap {
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 1
}

# Both streams in the ANSI code page, which is how the receiver decodes them.
try { [Console]::OutputEncoding = [Text.Encoding]::Default } catch { }

Add-Type -AssemblyName System.Runtime.WindowsRuntime
$null = [Windows.Networking.Connectivity.NetworkInformation, Windows.Networking.Connectivity, ContentType = WindowsRuntime]
$null = [Windows.Networking.NetworkOperators.NetworkOperatorTetheringManager, Windows.Networking.NetworkOperators, ContentType = WindowsRuntime]

# One line of compact JSON. Non-ASCII characters go out as \u escapes, so that no code page can
# garble a network name on its way.
function Write-JsonLine($value) {
    $json = ConvertTo-Json -InputObject $value -Compress -Depth 4
    $escaper = { param($match) '\u{0:x4}' -f [int][char]$match.Value }
    [Console]::Out.WriteLine([regex]::Replace($json, '[^\u0000-\u007F]', $escaper))
}

