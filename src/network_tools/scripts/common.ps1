# Opening shared by the receiver's PowerShell scripts (Windows PowerShell 5.1 on the PCs). The text
# travels as one -Command argument, so the scripts quote with single quotes only.
$ErrorActionPreference = 'Stop'

# Results and errors go out as UTF-8 bytes on the raw streams, whatever the console's code page
# (which turns Chinese text into '?' on a PC whose code page is not 936); the receiver reads UTF-8.
$script:standardOutput = [Console]::OpenStandardOutput()
$script:standardError = [Console]::OpenStandardError()
function Write-Utf8Line($stream, [string]$text) {
    $bytes = [Text.Encoding]::UTF8.GetBytes($text + [char]10)
    $stream.Write($bytes, 0, $bytes.Length)
    $stream.Flush()
}

# An unhandled error ends the script with exit code 1 and its message as the last line of the
# error output, which the receiver shows to the user.
trap {
    Write-Utf8Line $script:standardError $_.Exception.Message
    exit 1
}

# begin: Windows Runtime types
Add-Type -AssemblyName System.Runtime.WindowsRuntime
$NetworkInformation = [Windows.Networking.Connectivity.NetworkInformation, Windows.Networking.Connectivity, ContentType = WindowsRuntime]
$TetheringManager = [Windows.Networking.NetworkOperators.NetworkOperatorTetheringManager, Windows.Networking.NetworkOperators, ContentType = WindowsRuntime]
$TetheringOperationResult = [Windows.Networking.NetworkOperators.NetworkOperatorTetheringOperationResult, Windows.Networking.NetworkOperators, ContentType = WindowsRuntime]
$RuntimeExtensions = [System.WindowsRuntimeSystemExtensions]
# end: Windows Runtime types

# One line of compact JSON.
function Write-JsonLine($value) {
    Write-Utf8Line $script:standardOutput (ConvertTo-Json -InputObject $value -Compress -Depth 4)
}
