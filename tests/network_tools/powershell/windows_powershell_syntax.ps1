# Checks that the receiver's scripts stay within Windows PowerShell 5.1's syntax (the PCs run them
# there), although PowerShell 7 parses them here: a parse error or any construct that 5.1 does not
# know (?: ?? ??= ?. ?[] && || clean{}) fails the check. Each line of the -MustRefuse file is one
# such construct, and each must be found, so that the check itself is seen to work.
# Usage: pwsh -File windows_powershell_syntax.ps1 -MustRefuse SAMPLES SCRIPT...
using namespace System.Management.Automation.Language
param([Parameter(Mandatory)][string]$MustRefuse, [Parameter(ValueFromRemainingArguments)][string[]]$Scripts)
$ErrorActionPreference = 'Stop'

# The 7-only constructs in one parsed text, as readable findings.
function Find-NewerSyntax([string]$text) {
    $tokens = $null
    $errors = $null
    $ast = [Parser]::ParseInput($text, [ref]$tokens, [ref]$errors)
    foreach ($parseError in $errors) { "parse error: $($parseError.Message) (line $($parseError.Extent.StartLineNumber))" }
    $found = $ast.FindAll({
        param($node)
        ($node -is [TernaryExpressionAst]) -or ($node -is [PipelineChainAst]) -or
        ($node -is [BinaryExpressionAst] -and $node.Operator -eq [TokenKind]::QuestionQuestion) -or
        ($node -is [AssignmentStatementAst] -and $node.Operator -eq [TokenKind]::QuestionQuestionEquals) -or
        ($node -is [MemberExpressionAst] -and $node.NullConditional) -or
        ($node -is [IndexExpressionAst] -and $node.NullConditional) -or
        ($node -is [ScriptBlockAst] -and $null -ne $node.CleanBlock)
    }, $true)
    foreach ($node in $found) { "$($node.GetType().Name) '$($node.Extent.Text)' (line $($node.Extent.StartLineNumber))" }
}

$failed = $false
foreach ($script in $Scripts) {
    foreach ($finding in Find-NewerSyntax ([IO.File]::ReadAllText($script))) {
        Write-Output "${script}: not Windows PowerShell 5.1: $finding"
        $failed = $true
    }
}
foreach ($sample in Get-Content -LiteralPath $MustRefuse) {
    if ($sample -match '^\s*(#|$)') { continue }
    if (@(Find-NewerSyntax $sample).Count -eq 0) {
        Write-Output "the check misses 7-only syntax: $sample"
        $failed = $true
    }
}
if ($failed) { exit 1 }
Write-Output "$($Scripts.Count) scripts within Windows PowerShell 5.1's syntax"
exit 0
