"""Checks of windows_setup_test.sh on a Wine prefix's files. Exit status 0 when the check holds.

  shortcut LNK                 a shell link to Program Files\\Tavrin\\vistrel-receiver.exe
  uninstall-entry SYSTEM_REG   the Add/Remove Programs values of Tavrin
  no-uninstall-entry SYSTEM_REG
  no-run-value USER_REG        no "Vistrel" value under the current user's Run key
  tools LOG install|uninstall  the stand-in netsh.exe/schtasks.exe calls, in order
  reg-value REG KEY NAME VALUE a value of KEY as the registry file writes it ("dword:00000000")
"""
import json
import re
import sys

UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrin"
RUN_KEY = r"Software\Microsoft\Windows\CurrentVersion\Run"
PROGRAM = r"C:\Program Files\Tavrin\vistrel-receiver.exe"

# The inbound rules as the firewall must show them: name, protocol, local ports.
RULES = [
    ("Vistrel Receiver TCP", "TCP", "45880"),
    ("Vistrel Discovery UDP", "UDP", "45879"),
    ("Vistrel mDNS UDP", "UDP", "5353"),
    ("Vistrel AirPlay TCP", "TCP", "47000-47002"),
    ("Vistrel AirPlay UDP", "UDP", "47000-47002"),
]


def delete_rule(name):
    return ["netsh.exe", "advfirewall", "firewall", "delete", "rule", "name=" + name]


def add_rule(name, protocol, ports):
    return ["netsh.exe", "advfirewall", "firewall", "add", "rule", "name=" + name, "dir=in", "action=allow",
            "protocol=" + protocol, "localport=" + ports, "profile=any", "remoteip=localsubnet",
            "enable=yes"]


EXPECTED_CALLS = {
    "install": [call for name, protocol, ports in RULES for call in (delete_rule(name), add_rule(name, protocol, ports))],
    "uninstall": [delete_rule(name) for name, _, _ in RULES]
    + [["schtasks.exe", "/Delete", "/TN", "Vistrel Receiver <SID>", "/F"]],
}


def registry_key(path, key):
    """The values of KEY in a Wine registry file, as written there (None when the key is absent).
    Key names compare without regard to case, as Windows compares them."""
    header = "[" + key.replace("\\", "\\\\").lower() + "]"
    values = None
    inside = False
    for line in open(path, encoding="utf-8", errors="replace").read().splitlines():
        if line.startswith("["):
            inside = line.split("]")[0].lower() + "]" == header
            if inside:
                values = {}
            continue
        match = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
        if inside and match:
            values[match.group(1)] = match.group(2)
    return values


def reg_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def check_shortcut(path):
    data = open(path, "rb").read()
    target = PROGRAM.split("\\")[-1]
    return target.encode() in data or target.encode("utf-16-le") in data


def check_uninstall_entry(path):
    values = registry_key(path, UNINSTALL_KEY)
    if values is None:
        print("no key " + UNINSTALL_KEY)
        return False
    install_dir = r"C:\Program Files\Tavrin"
    wanted = {
        "DisplayName": reg_string("Tavrin"),
        "DisplayIcon": reg_string(PROGRAM + ",0"),
        "InstallLocation": reg_string(install_dir),
        "UninstallString": reg_string('"' + install_dir + r'\uninstall.exe"'),
        "QuietUninstallString": reg_string('"' + install_dir + r'\uninstall.exe" /S'),
        "NoModify": "dword:00000001",
        "NoRepair": "dword:00000001",
    }
    good = True
    for name, value in wanted.items():
        if values.get(name) != value:
            print(f"{name}: {values.get(name)} (wanted {value})")
            good = False
    if not re.fullmatch(r'"\d+\.\d+\.\d+"', values.get("DisplayVersion", "")):
        print("DisplayVersion: " + str(values.get("DisplayVersion")))
        good = False
    if values.get("Publisher", '""') == '""':
        print("no Publisher")
        good = False
    size = values.get("EstimatedSize", "")
    if not size.startswith("dword:") or int(size[6:], 16) == 0:
        print("EstimatedSize: " + size)
        good = False
    return good


def check_tools(path, phase):
    calls = []
    for line in open(path, encoding="utf-8"):
        entry = json.loads(line)
        # The logon task is the installing account's own: named by its SID.
        args = [re.sub(r"^(Vistrel Receiver) S-1-5-[0-9-]+$", r"\1 <SID>", arg) for arg in entry["args"]]
        calls.append([entry["tool"].lower()] + args)
    if calls != EXPECTED_CALLS[phase]:
        print("calls:\n" + "\n".join(" ".join(call) for call in calls))
        return False
    return True


def main(argv):
    check, path = argv[1], argv[2]
    if check == "shortcut":
        return check_shortcut(path)
    if check == "uninstall-entry":
        return check_uninstall_entry(path)
    if check == "no-uninstall-entry":
        return registry_key(path, UNINSTALL_KEY) is None
    if check == "no-run-value":
        values = registry_key(path, RUN_KEY) or {}
        return "Vistrel" not in values
    if check == "tools":
        return check_tools(path, argv[3])
    if check == "reg-value":
        values = registry_key(path, argv[3]) or {}
        if values.get(argv[4]) != argv[5]:
            print(f"{argv[4]}: {values.get(argv[4])} (wanted {argv[5]})")
            return False
        return True
    raise SystemExit("unknown check " + check)


if __name__ == "__main__":
    sys.exit(0 if main(sys.argv) else 1)
