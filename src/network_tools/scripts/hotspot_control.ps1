# Starts or stops the mobile hotspot, as VISTREL_HOTSPOT_ACTION says ('start', otherwise stop),
# and writes the operation's result as one JSON object.
$connection = $NetworkInformation::GetInternetConnectionProfile()
if ($null -eq $connection) { throw '当前没有可共享的网络连接' }
$manager = $TetheringManager::CreateFromConnectionProfile($connection)

if ($env:VISTREL_HOTSPOT_ACTION -eq 'start') {
    $operation = $manager.StartTetheringAsync()
} else {
    $operation = $manager.StopTetheringAsync()
}

# The generic AsTask(IAsyncOperation<T>) that turns the operation into a waitable Task<T>.
function Test-OperationAsTask($method) {
    if ($method.Name -ne 'AsTask' -or -not $method.IsGenericMethod) { return $false }
    if ($method.GetGenericArguments().Count -ne 1) { return $false }
    if ($method.GetParameters().Count -ne 1) { return $false }
    return $method.ReturnType.IsGenericType -and ($method.ReturnType.GetGenericArguments().Count -eq 1)
}
$asTask = $RuntimeExtensions.GetMethods() |
    Where-Object { Test-OperationAsTask $_ } |
    Select-Object -First 1
$task = $asTask.MakeGenericMethod($TetheringOperationResult).Invoke($null, @($operation))
if (-not $task.Wait(30000)) { throw '移动热点操作超时' }

$result = $task.Result
$configuration = $manager.GetCurrentAccessPointConfiguration()
$status = [string]$result.Status
Write-JsonLine ([ordered]@{
    success = ($status -ceq 'Success'); status = $status; error = $result.AdditionalErrorMessage
    state = [string]$manager.TetheringOperationalState; ssid = [string]$configuration.Ssid
    clients = [int]$manager.ClientCount; maxClients = [int]$manager.MaxClientCount
})
exit 0
