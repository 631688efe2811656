# Syntax that PowerShell 7 has and Windows PowerShell 5.1 does not: windows_powershell_syntax.ps1
# must refuse every line.
$a = $b ? 1 : 2
$a = $b ?? 'default'
$a ??= 'default'
$a = ${b}?.Length
$a = ${b}?[0]
Get-Item x && Write-Output ok
Get-Item x || Write-Output failed
function f { process { $_ } clean { 'done' } }
