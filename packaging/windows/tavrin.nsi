; Tavrin-Setup-<version>.exe: a per-machine install into Program Files\Tavrin, elevated once, so
; that the program itself runs as the user. Built by the Windows build's target package-setup
; (packaging/windows/setup.cmake), which passes:
;   VERSION        the project's version (x.y.z)
;   OUTPUT_FILE    the installer to write
;   PROGRAM        vistrel-receiver.exe      LOADER     WebView2Loader.dll
;   ASSETS_DIR     the program's assets      LICENSES   the licences folder to ship
;   HELPER         tavrin-setup-helper.exe (the firewall rules, the logon task and the shared
;                  folder's rights, from the program's own definitions; unpacked, not installed)
;   AIRPLAY_RUNTIME  the AirPlay server's runtime folder; shipped when the build has one
;   PUBLISHER
;   WINDOW_CLASS, INSTANCE_MUTEX  how the running program is found (its window, its mutex)
;   HELPER also checks the install folder before anything is written to it.
; Every text the user sees is Simplified Chinese. Silent: Tavrin-Setup-x.y.z.exe /S (an older
; version over a newer one only with /ALLOWDOWNGRADE); uninstall.exe /S keeps every user's
; settings and logs, /S /REMOVEUSERDATA removes them too.
; Exit status: 0 installed; 1 cancelled; 2 aborted; 3 the install folder is one that other accounts
; can change; 4 Tavrin still runs (here or in another user's session); 5 installed, but a firewall
; rule or the shared folder's rights could not be set; 6 an older version over a newer one, refused.

; A 64-bit installer, as the program is 64-bit only (and so Wine's 64-bit build runs it).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!include WordFunc.nsh

!define APP_NAME "Tavrin"
!define EXE_NAME "vistrel-receiver.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrin"
; The WebView2 Runtime's registration (Microsoft: "Detect if a WebView2 Runtime is installed").
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define ENDSESSION_CLOSEAPP 0x00000001
!define SYNCHRONIZE 0x00100000
!define EXIT_UNSAFE_FOLDER 3
!define EXIT_STILL_RUNNING 4
!define EXIT_STEP_FAILED 5
!define EXIT_DOWNGRADE 6

Name "${APP_NAME}"
OutFile "${OUTPUT_FILE}"
InstallDir "$PROGRAMFILES64\${APP_NAME}"
BrandingText "${APP_NAME} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

!define MUI_ICON "${ASSETS_DIR}/vistrel.ico"
!define MUI_UNICON "${ASSETS_DIR}/vistrel.ico"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
; What the last pages say follows what happened (see Problems).
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "$FinishTitle"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "$FinishSubtitle"
!define MUI_FINISHPAGE_TITLE "$FinishTitle"
!define MUI_FINISHPAGE_TEXT "$FinishText"

; Chinese lines, one per step that failed; empty when everything was done.
Var Problems
Var FinishTitle
Var FinishSubtitle
Var FinishText

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE CheckInstallFolderPage
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "启动 Tavrin"
!define MUI_FINISHPAGE_RUN_FUNCTION StartAsUser
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileDescription" "Tavrin 安装程序"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "LegalCopyright" "${PUBLISHER}"

; ---- shared by installer and uninstaller ----

; Asks a running Tavrin to end as a logout would (its window then closes and the program stops),
; and waits until its single-instance mutex is gone. One that does not end blocks the install.
; Its window is found only in this session: a Tavrin whose mutex stays without a window here runs
; in another user's session, which only that user (or signing that user out) can end.
!macro CLOSE_RUNNING_TAVRIN un
Function ${un}CloseRunningTavrin
  retry:
  FindWindow $0 "${WINDOW_CLASS}"
  StrCpy $3 $0
  ${If} $0 <> 0
    DetailPrint "正在关闭正在运行的 Tavrin…"
    SendMessage $0 ${WM_QUERYENDSESSION} 0 ${ENDSESSION_CLOSEAPP} $1 /TIMEOUT=5000
    SendMessage $0 ${WM_ENDSESSION} 1 ${ENDSESSION_CLOSEAPP} $1 /TIMEOUT=10000
  ${EndIf}
  StrCpy $2 0
  ${Do}
    System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${INSTANCE_MUTEX}") p .r1'
    ${If} $1 = 0
      Return
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
    IntOp $2 $2 + 1
    ${If} $2 > 100
      ${Break}
    ${EndIf}
    Sleep 100
  ${Loop}
  ${If} $3 = 0
    DetailPrint "Tavrin 正在另一位用户的会话中运行。"
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Tavrin 正在另一位用户的会话中运行，无法从这里关闭。$\r$\n$\r$\n请在该用户的会话中从托盘菜单退出 Tavrin（或将该用户注销），然后点击“重试”。" /SD IDCANCEL IDRETRY retry
  ${Else}
    DetailPrint "Tavrin 仍在运行。"
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Tavrin 仍在运行。请从托盘菜单退出 Tavrin，然后点击“重试”。" /SD IDCANCEL IDRETRY retry
  ${EndIf}
  SetErrorLevel ${EXIT_STILL_RUNNING}
  Abort "Tavrin 仍在运行，已取消。"
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_TAVRIN ""
!insertmacro CLOSE_RUNNING_TAVRIN "un."

; A failure is shown in the details and, for the installer, kept in Problems.
!macro RUN_HELPER arguments failure
  nsExec::ExecToLog '"$PLUGINSDIR\tavrin-setup-helper.exe" ${arguments}'
  Pop $0
  ${If} $0 != 0
    DetailPrint "${failure}"
    StrCpy $Problems "$Problems${failure}$\r$\n"
  ${EndIf}
!macroend

; ---- installer ----

Section "Tavrin 程序" SEC_PROGRAM
  SectionIn RO
  Call CloseRunningTavrin
  ; Checked again once the folder exists: nobody may have made it in between.
  CreateDirectory "$INSTDIR"
  Call CheckInstallFolder
  ${If} $0 != 0
    RMDir "$INSTDIR"
    MessageBox MB_OK|MB_ICONSTOP "$1" /SD IDOK
    SetErrorLevel ${EXIT_UNSAFE_FOLDER}
    Abort "$1"
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "/oname=${EXE_NAME}" "${PROGRAM}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
  RMDir /r "$INSTDIR\assets"
  SetOutPath "$INSTDIR\assets"
  File /r "${ASSETS_DIR}/*.*"
  RMDir /r "$INSTDIR\licenses"
  SetOutPath "$INSTDIR\licenses"
  File /r "${LICENSES}/*.*"
  ; A new build's AirPlay runtime replaces the old one. It runs from here, where only the
  ; administrators can change it.
  RMDir /r "$INSTDIR\airplay-runtime"
  !if /FileExists "${AIRPLAY_RUNTIME}/bin/uxplay.exe"
    SetOutPath "$INSTDIR\airplay-runtime"
    File /r "${AIRPLAY_RUNTIME}/*.*"
  !endif
  SetOutPath "$INSTDIR"

  ; The shared data folder: its rights set anew, and what earlier versions and other accounts left
  ; in it (the old copy of the AirPlay runtime among them) removed.
  !insertmacro RUN_HELPER 'shared-folder "$APPDATA\Vistrel"' "无法设置共享数据文件夹 $APPDATA\Vistrel 的权限。"
  !insertmacro RUN_HELPER "firewall-add" "无法添加防火墙规则，其他设备将无法连接到 Tavrin。"

  CreateShortcut "$SMPROGRAMS\Tavrin.lnk" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\assets\vistrel.ico" 0
  Delete "$DESKTOP\Tavrin.lnk"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "DesktopShortcut" 0

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call CheckWebView2Runtime
SectionEnd

; Chosen on the components page; an upgrade keeps the administrator's last choice (DesktopShortcut
; in the Add/Remove Programs entry) and leaves out a shortcut that was deleted since.
Section "桌面快捷方式" SEC_DESKTOP
  CreateShortcut "$DESKTOP\Tavrin.lnk" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\assets\vistrel.ico" 0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "DesktopShortcut" 1
SectionEnd

; Last: a step that failed is said on a message box and on the last pages, and the exit status
; tells a silent install's caller.
Section "-Problems"
  ${If} $Problems != ""
    StrCpy $FinishTitle "Tavrin 已安装，但有步骤未能完成"
    StrCpy $FinishSubtitle "请查看下面的详细信息。"
    StrCpy $FinishText "Tavrin 已安装到此电脑，但以下步骤未能完成：$\r$\n$\r$\n$Problems$\r$\n请以管理员身份重新运行安装程序。"
    MessageBox MB_OK|MB_ICONEXCLAMATION "Tavrin 已安装，但以下步骤未能完成：$\r$\n$\r$\n$Problems$\r$\n请以管理员身份重新运行安装程序。" /SD IDOK
    SetErrorLevel ${EXIT_STEP_FAILED}
  ${EndIf}
SectionEnd

Function .onInit
  SetRegView 64
  SetShellVarContext all
  StrCpy $FinishTitle "Tavrin 安装完成"
  StrCpy $FinishSubtitle "Tavrin 已成功安装。"
  StrCpy $FinishText "Tavrin 已成功安装到此电脑。$\r$\n$\r$\n点击“完成”关闭此向导。"
  InitPluginsDir
  File "/oname=$PLUGINSDIR\tavrin-setup-helper.exe" "${HELPER}"
  ; An install over an earlier one goes where that one is, unless /D= named another folder. (The
  ; entry lies in the 64-bit registry, which InstallDirRegKey does not read.)
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} $INSTDIR == "$PROGRAMFILES64\${APP_NAME}"
    StrCpy $INSTDIR $0
  ${EndIf}
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $1 == ""
    Return
  ${EndIf}
  ; An older version over a newer one only when asked: the newer one's settings may not be read
  ; back the same.
  ${VersionCompare} "${VERSION}" "$1" $2
  ${GetParameters} $3
  ClearErrors
  ${GetOptions} $3 "/ALLOWDOWNGRADE" $4
  ${If} $2 = 2
  ${AndIf} ${Errors}
    ${If} ${Silent}
      SetErrorLevel ${EXIT_DOWNGRADE}
      Quit
    ${EndIf}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "此电脑上已安装较新的 Tavrin $1。$\r$\n$\r$\n要改为安装较旧的版本 ${VERSION} 吗？" IDYES downgrade
    SetErrorLevel ${EXIT_DOWNGRADE}
    Quit
    downgrade:
  ${EndIf}
  ; The desktop shortcut as the administrator left it.
  ReadRegDWORD $5 HKLM "${UNINSTALL_KEY}" "DesktopShortcut"
  ${If} $5 == "0"
  ${OrIfNot} ${FileExists} "$DESKTOP\Tavrin.lnk"
    SectionSetFlags ${SEC_DESKTOP} 0
  ${EndIf}
FunctionEnd

; $0: 0 when only the administrators can change the install folder; else $1 says why, in Chinese.
Function CheckInstallFolder
  nsExec::ExecToStack '"$PLUGINSDIR\tavrin-setup-helper.exe" check-install-folder "$INSTDIR"'
  Pop $0
  Pop $2
  ${If} $0 == 3
    StrCpy $1 "其他用户可以更改文件夹“$INSTDIR”中的内容，Tavrin 不能安装在这里：任何用户都可能替换其中的程序。$\r$\n$\r$\n请选择只有管理员可以更改的文件夹，例如“$PROGRAMFILES64\${APP_NAME}”。"
  ${ElseIf} $0 != 0
    StrCpy $1 "无法检查文件夹“$INSTDIR”的权限，Tavrin 不能安装在这里。$\r$\n$\r$\n请选择其他文件夹，例如“$PROGRAMFILES64\${APP_NAME}”。"
  ${EndIf}
  ${If} $0 != 0
    DetailPrint "$2"
  ${EndIf}
FunctionEnd

; The directory page stays until a folder passes.
Function CheckInstallFolderPage
  Call CheckInstallFolder
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "$1"
    Abort
  ${EndIf}
FunctionEnd

; Installed for the machine or for this user, with a version other than empty or 0.0.0.0.
Function CheckWebView2Runtime
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    DetailPrint "已找到 Microsoft Edge WebView2 运行时 $0。"
    Return
  ${EndIf}
  DetailPrint "未找到 Microsoft Edge WebView2 运行时。"
  MessageBox MB_OK|MB_ICONINFORMATION "未找到 Microsoft Edge WebView2 运行时，Tavrin 需要它来显示窗口。$\r$\n$\r$\n安装将继续。请从 Microsoft 官方网站下载并安装“常青版”WebView2 运行时（https://developer.microsoft.com/microsoft-edge/webview2/），然后再启动 Tavrin。" /SD IDOK
FunctionEnd

; The installer runs elevated; Explorer starts the program with the user's own rights.
Function StartAsUser
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\${EXE_NAME}"'
FunctionEnd

; ---- uninstaller ----

Section "un.Tavrin 程序" SEC_UN_PROGRAM
  SectionIn RO
  Call un.CloseRunningTavrin

  InitPluginsDir
  File "/oname=$PLUGINSDIR\tavrin-setup-helper.exe" "${HELPER}"
  !insertmacro RUN_HELPER "firewall-remove" "无法删除防火墙规则。"
  !insertmacro RUN_HELPER "startup-remove" "无法删除开机启动任务。"

  Delete "$SMPROGRAMS\Tavrin.lnk"
  Delete "$DESKTOP\Tavrin.lnk"
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\WebView2Loader.dll"
  RMDir /r "$INSTDIR\assets"
  RMDir /r "$INSTDIR\airplay-runtime"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  ; The shared data folder: the installed AirPlay runtime and what the program and the server keep
  ; beside it. The folder itself goes when nothing else is in it.
  RMDir /r "$APPDATA\Vistrel\runtime"
  Delete "$APPDATA\Vistrel\gstreamer-registry.bin"
  Delete "$APPDATA\Vistrel\airplay-approval.response"
  Delete "$APPDATA\Vistrel\airplay-approval.response.tmp"
  Delete "$APPDATA\Vistrel\session.lock"
  RMDir "$APPDATA\Vistrel"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

; Settings and logs of every user with a profile on this PC ("Vistrel" in each one's local
; application data), and of the user running the uninstaller.
Section /o "un.删除所有用户的设置和日志" SEC_UN_USERDATA
  StrCpy $0 0
  ${Do}
    EnumRegKey $1 HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList" $0
    ${If} $1 == ""
      ${Break}
    ${EndIf}
    ReadRegStr $2 HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList\$1" "ProfileImagePath"
    ExpandEnvStrings $2 $2
    ${If} $2 != ""
      RMDir /r "$2\AppData\Local\Vistrel"
    ${EndIf}
    IntOp $0 $0 + 1
  ${Loop}
  SetShellVarContext current
  RMDir /r "$LOCALAPPDATA\Vistrel"
  SetShellVarContext all
SectionEnd

; After the sections, whose index it names.
Function un.onInit
  SetRegView 64
  SetShellVarContext all
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEUSERDATA" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SEC_UN_USERDATA} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
