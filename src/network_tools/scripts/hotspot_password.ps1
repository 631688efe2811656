# The mobile hotspot's network name and passphrase, as one JSON object.
$connection = $NetworkInformation::GetInternetConnectionProfile()
if ($null -eq $connection) { throw '当前没有可共享的网络连接' }
$manager = $TetheringManager::CreateFromConnectionProfile($connection)
$configuration = $manager.GetCurrentAccessPointConfiguration()
Write-JsonLine ([ordered]@{ ssid = $configuration.Ssid; password = $configuration.Passphrase })
exit 0
