# Stands in for the Windows Runtime types and the network cmdlets while the receiver's scripts run
# under PowerShell 7 on Linux: replaces the block between "begin/end: Windows Runtime types" of
# common.ps1 and defines the same variables. The machine it describes comes from STANDIN_*
# variables (see powershell.py); every call made on it is appended to STANDIN_CALLS.
Add-Type -TypeDefinition @'
using System;
using System.Threading.Tasks;

namespace Standin {
    static class Machine {
        public static string Get(string name, string fallback) {
            string value = Environment.GetEnvironmentVariable("STANDIN_" + name);
            return string.IsNullOrEmpty(value) ? fallback : value;
        }
        public static void Called(string what) {
            string calls = Environment.GetEnvironmentVariable("STANDIN_CALLS");
            if (!string.IsNullOrEmpty(calls)) System.IO.File.AppendAllText(calls, what + "\n");
        }
    }

    public class WlanDetails {
        public string GetConnectedSsid() {
            string ssid = Machine.Get("SSID", "");
            if (ssid == "<fails>") throw new InvalidOperationException("no WLAN details");
            return ssid;
        }
    }

    public class ConnectionProfile {
        public string ProfileName { get { return Machine.Get("PROFILE_NAME", ""); } }
        public bool IsWlanConnectionProfile { get { return Machine.Get("PROFILE", "") == "wifi"; } }
        public bool IsWwanConnectionProfile { get { return Machine.Get("PROFILE", "") == "cellular"; } }
        public WlanDetails WlanConnectionProfileDetails { get { return new WlanDetails(); } }
        public string GetNetworkConnectivityLevel() { return Machine.Get("CONNECTIVITY", "InternetAccess"); }
    }

    public static class NetworkInformation {
        public static ConnectionProfile GetInternetConnectionProfile() {
            return Machine.Get("PROFILE", "none") == "none" ? null : new ConnectionProfile();
        }
    }

    public class AccessPointConfiguration {
        public string Ssid { get { return Machine.Get("HOTSPOT_SSID", ""); } }
        public string Passphrase { get { return Machine.Get("HOTSPOT_PASSPHRASE", ""); } }
    }

    public class OperationResult {
        public string Status { get; set; }
        public string AdditionalErrorMessage { get; set; }
    }

    // What StartTetheringAsync and StopTetheringAsync hand back: settled by AsTask below.
    public class Operation<T> {
        public T Result;
    }

    public class TetheringManager {
        string state = Machine.Get("HOTSPOT_STATE", "Off");
        public static TetheringManager CreateFromConnectionProfile(ConnectionProfile profile) {
            if (Machine.Get("HOTSPOT_STATE", "Off") == "<unsupported>") throw new InvalidOperationException("no tethering here");
            return new TetheringManager();
        }
        public string TetheringOperationalState { get { return state; } }
        public int ClientCount { get { return int.Parse(Machine.Get("CLIENTS", "0")); } }
        public int MaxClientCount { get { return int.Parse(Machine.Get("MAX_CLIENTS", "8")); } }
        public AccessPointConfiguration GetCurrentAccessPointConfiguration() { return new AccessPointConfiguration(); }
        public Operation<OperationResult> StartTetheringAsync() { return Switch("start", "On"); }
        public Operation<OperationResult> StopTetheringAsync() { return Switch("stop", "Off"); }

        Operation<OperationResult> Switch(string action, string after) {
            Machine.Called(action);
            string status = Machine.Get("OPERATION_STATUS", "Success");
            if (status == "Success") state = after;
            OperationResult result = new OperationResult();
            result.Status = status;
            result.AdditionalErrorMessage = Machine.Get("OPERATION_ERROR", "");
            Operation<OperationResult> operation = new Operation<OperationResult>();
            operation.Result = result;
            return operation;
        }
    }

    // The generic AsTask the switch script looks up by its shape.
    public static class RuntimeExtensions {
        public static Task<T> AsTask<T>(Operation<T> operation) { return Task.FromResult(operation.Result); }
    }
}
'@
$NetworkInformation = [Standin.NetworkInformation]
$TetheringManager = [Standin.TetheringManager]
$TetheringOperationResult = [Standin.OperationResult]
$RuntimeExtensions = [Standin.RuntimeExtensions]

function Get-StandinList([string]$name) {
    $value = [Environment]::GetEnvironmentVariable("STANDIN_$name")
    if ([string]::IsNullOrEmpty($value)) { return @() }
    return @($value -split ',')
}

# name:index:IPv4 connectivity, one profile per entry
function Get-NetConnectionProfile {
    [CmdletBinding()] param()
    foreach ($entry in Get-StandinList 'NET_PROFILES') {
        $name, $index, $connectivity = $entry -split ':'
        [pscustomobject]@{ Name = $name; InterfaceIndex = [int]$index; IPv4Connectivity = $connectivity }
    }
}

# index:name, one adapter per entry
function Get-NetAdapter {
    [CmdletBinding()] param([int]$InterfaceIndex)
    foreach ($entry in Get-StandinList 'ADAPTERS') {
        $index, $name = $entry -split ':', 2
        if ([int]$index -eq $InterfaceIndex) { [pscustomobject]@{ Name = $name } }
    }
}

# index:address, one IPv4 address per entry
function Get-NetIPAddress {
    [CmdletBinding()] param([int]$InterfaceIndex, [string]$AddressFamily)
    foreach ($entry in Get-StandinList 'ADDRESSES') {
        $index, $address = $entry -split ':', 2
        if ([int]$index -eq $InterfaceIndex) { [pscustomobject]@{ IPAddress = $address } }
    }
}
