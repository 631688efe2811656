#!/usr/bin/env python3
# Stands in for powershell.exe in a fake SystemRoot: checks the arguments the receiver passes, puts
# the Windows Runtime stand-ins (windows_runtime.ps1 beside this file) in place of the block that
# loads the real types, makes the console's code page one without Chinese (so that only the
# scripts' own UTF-8 writing gets Chinese text through), and runs the script under PowerShell 7.
#   STANDIN_PWSH   the pwsh executable
#   STANDIN_*      the machine the stand-ins describe (windows_runtime.ps1)
import os
import re
import sys

EXPECTED = ["-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"]
args = sys.argv[1:]
if args[:-1] != EXPECTED:
    sys.stderr.write("powershell.exe stand-in: unexpected arguments %r\n" % args[:-1])
    sys.exit(96)

here = os.path.dirname(os.path.realpath(__file__))
with open(os.path.join(here, "windows_runtime.ps1"), encoding="utf-8") as standins:
    replacement = standins.read()
block = re.compile(r"# begin: Windows Runtime types\n.*?# end: Windows Runtime types\n", re.S)
script, count = block.subn(lambda _: replacement, args[-1])
if count != 1:
    sys.stderr.write("powershell.exe stand-in: no Windows Runtime block in the script\n")
    sys.exit(95)
# Latin-1 has no Chinese: text written through the console's encoding arrives as '?'.
script = "[Console]::OutputEncoding = [Text.Encoding]::Latin1\n" + script
os.environ.setdefault("POWERSHELL_TELEMETRY_OPTOUT", "1")
os.environ.setdefault("DOTNET_CLI_TELEMETRY_OPTOUT", "1")
pwsh = os.environ["STANDIN_PWSH"]
os.execv(pwsh, [pwsh, "-NoLogo", "-NoProfile", "-NonInteractive", "-Command", script])
