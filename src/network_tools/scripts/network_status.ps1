# The PC's internet connection and the state of its mobile hotspot, as one JSON object.
$connection = $NetworkInformation::GetInternetConnectionProfile()
if ($null -eq $connection) {
    Write-JsonLine ([ordered]@{
        connected = $false; connectionType = 'none'; networkName = ''; interfaceName = ''; ipAddress = ''
        connectivity = 'None'; hotspotAvailable = $false; hotspotState = 'Unavailable'; hotspotSsid = ''
        hotspotClients = 0; hotspotMaxClients = 0
    })
    exit 0
}

$connectionType = 'ethernet'
if ($connection.IsWlanConnectionProfile) {
    $connectionType = 'wifi'
} elseif ($connection.IsWwanConnectionProfile) {
    $connectionType = 'cellular'
}

$ssid = ''
if ($connection.IsWlanConnectionProfile) {
    try { $ssid = [string]$connection.WlanConnectionProfileDetails.GetConnectedSsid() } catch { $ssid = '' }
}

# The adapter behind the profile: by the profile's name, else the first with internet over IPv4.
$netProfiles = @()
try { $netProfiles = @(Get-NetConnectionProfile -ErrorAction SilentlyContinue) } catch { }
$netProfile = $netProfiles | Where-Object { $_.Name -eq $connection.ProfileName } | Select-Object -First 1
if ($null -eq $netProfile) {
    $netProfile = $netProfiles | Where-Object { [string]$_.IPv4Connectivity -eq 'Internet' } | Select-Object -First 1
}
$interfaceName = ''
$ipAddress = ''
if ($null -ne $netProfile) {
    $index = $netProfile.InterfaceIndex
    try {
        $adapter = Get-NetAdapter -InterfaceIndex $index -ErrorAction SilentlyContinue | Select-Object -First 1
        if ($null -ne $adapter) { $interfaceName = [string]$adapter.Name }
    } catch { }
    # null, not '', when the adapter has link-local addresses only.
    $ipAddress = $null
    try {
        $ipAddress = Get-NetIPAddress -InterfaceIndex $index -AddressFamily IPv4 -ErrorAction SilentlyContinue |
            ForEach-Object { [string]$_.IPAddress } |
            Where-Object { -not $_.StartsWith('169.254.') } |
            Select-Object -First 1
    } catch { }
}

# Each step may fail on a PC or a connection without hotspot support; what was read so far stays.
$hotspotAvailable = $false
$hotspotState = 'Unavailable'
$hotspotSsid = ''
$hotspotClients = 0
$hotspotMaxClients = 0
try {
    $manager = $TetheringManager::CreateFromConnectionProfile($connection)
    $configuration = $manager.GetCurrentAccessPointConfiguration()
    $hotspotAvailable = $true
    $hotspotState = [string]$manager.TetheringOperationalState
    $hotspotSsid = [string]$configuration.Ssid
    $hotspotClients = [int]$manager.ClientCount
    $hotspotMaxClients = [int]$manager.MaxClientCount
} catch { }

$networkName = $ssid
if ([string]::IsNullOrEmpty($networkName)) { $networkName = [string]$connection.ProfileName }

Write-JsonLine ([ordered]@{
    connected = $true; connectionType = $connectionType; networkName = $networkName
    interfaceName = $interfaceName; ipAddress = $ipAddress
    connectivity = [string]$connection.GetNetworkConnectivityLevel()
    hotspotAvailable = $hotspotAvailable; hotspotState = $hotspotState; hotspotSsid = $hotspotSsid
    hotspotClients = $hotspotClients; hotspotMaxClients = $hotspotMaxClients
})
exit 0
