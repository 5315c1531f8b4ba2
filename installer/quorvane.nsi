; Per-machine installer of the shell extension.
;
; On 64-bit Windows Explorer loads only 64-bit extensions, while 32-bit
; programs' file dialogs load 32-bit ones: both DLLs are installed, the 64-bit
; one under Program Files and the 32-bit one under Program Files (x86), and
; each is registered in its own registry view. On 32-bit Windows (and on
; ARM64, where the x64 DLL cannot load into the native ARM64 shell) the
; 32-bit DLL alone is installed.
;
; makensis -DQV_DEFINES=defines.nsh -DQV_DIST=dist -DQV_OUTFILE=setup.exe
; (installer/build.sh passes these; defines.nsh comes from make-defines.py).

Unicode true
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh
!include "${QV_DEFINES}"

!define KEY_CLSID     "Software\Classes\CLSID\${QV_CLSID}"
!define KEY_HANDLERS  "Software\Classes\Directory\shellex\ContextMenuHandlers"
!define KEY_APPROVED  "Software\Microsoft\Windows\CurrentVersion\Shell Extensions\Approved"
!define KEY_UNINSTALL "Software\Microsoft\Windows\CurrentVersion\Uninstall\${QV_PRODUCT}"
!define UNINSTALLER   "uninstall.exe"
!define SHCNE_ASSOCCHANGED 0x08000000

Name "${QV_PRODUCT} ${QV_VERSION}"
OutFile "${QV_OUTFILE}"
InstallDir "$PROGRAMFILES\${QV_PRODUCT}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${QV_FILEVERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${QV_PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${QV_PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${QV_PRODUCT} ${QV_VERSION} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${QV_VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${QV_VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${QV_COPYRIGHT}"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Where the 32-bit DLL goes: Program Files (x86) beside a 64-bit install,
; the install folder itself otherwise.
Var Dir32

!macro RequireAdmin
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 != "Admin"
        MessageBox MB_OK|MB_ICONSTOP "${QV_PRODUCT} is installed for all users of this computer and needs administrator rights." /SD IDOK
        SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
        Quit
    ${EndIf}
!macroend

; Both halves decide alike which DLLs belong where.
!macro ChooseLayout
    SetShellVarContext all
    ${If} ${IsNativeAMD64}
        SetRegView 64
        StrCpy $INSTDIR "$PROGRAMFILES64\${QV_PRODUCT}"
        StrCpy $Dir32 "$PROGRAMFILES32\${QV_PRODUCT}"
    ${Else}
        StrCpy $INSTDIR "$PROGRAMFILES\${QV_PRODUCT}"
        StrCpy $Dir32 "$INSTDIR"
    ${EndIf}
!macroend

; The in-process server and the folder context-menu handler, in the current
; registry view.
!macro RegisterServer PATH
    WriteRegStr HKLM "${KEY_CLSID}" "" "${QV_DESCRIPTION}"
    WriteRegStr HKLM "${KEY_CLSID}\InprocServer32" "" "${PATH}"
    WriteRegStr HKLM "${KEY_CLSID}\InprocServer32" "ThreadingModel" "Apartment"
    WriteRegStr HKLM "${KEY_HANDLERS}\${QV_PRODUCT}" "" "${QV_CLSID}"
    WriteRegStr HKLM "${KEY_APPROVED}" "${QV_CLSID}" "${QV_DESCRIPTION}"
!macroend

; The keys above the handler may have been made by the installer (a fresh
; system may have no machine-wide Directory class); they go only when nothing
; else is left in them (/ifempty checks values and subkeys). The Approved
; list is the system's own and stays, even when empty.
!macro UnregisterServer
    DeleteRegKey HKLM "${KEY_CLSID}"
    DeleteRegKey HKLM "${KEY_HANDLERS}\${QV_PRODUCT}"
    DeleteRegKey /ifempty HKLM "${KEY_HANDLERS}"
    DeleteRegKey /ifempty HKLM "Software\Classes\Directory\shellex"
    DeleteRegKey /ifempty HKLM "Software\Classes\Directory"
    DeleteRegValue HKLM "${KEY_APPROVED}" "${QV_CLSID}"
!macroend

!macro NotifyShell
    System::Call 'shell32::SHChangeNotify(i ${SHCNE_ASSOCCHANGED}, i 0, p 0, p 0)'
!macroend

; Puts a DLL in place. One that Explorer holds cannot be overwritten, but it
; can be renamed: the held copy goes at the next restart, and new processes
; load the new one at once.
!macro PlaceDll SOURCE FOLDER
    ${If} ${FileExists} "${FOLDER}\${QV_MODULE}"
        Delete "${FOLDER}\${QV_MODULE}"
        ${If} ${FileExists} "${FOLDER}\${QV_MODULE}"
            GetTempFileName $R0 "${FOLDER}"
            Delete $R0
            Rename "${FOLDER}\${QV_MODULE}" $R0
            Delete /REBOOTOK $R0
        ${EndIf}
    ${EndIf}
    SetOutPath "${FOLDER}"
    ClearErrors
    File "/oname=${QV_MODULE}" "${SOURCE}"
    ${If} ${Errors}
        MessageBox MB_OK|MB_ICONSTOP "${FOLDER}\${QV_MODULE} could not be written." /SD IDOK
        SetErrorLevel 2
        Abort
    ${EndIf}
!macroend

Function .onInit
    !insertmacro RequireAdmin
    !insertmacro ChooseLayout
FunctionEnd

Section "Install"
    ${If} ${IsNativeAMD64}
        !insertmacro PlaceDll "${QV_DIST}/x64/${QV_MODULE}" "$INSTDIR"
        !insertmacro PlaceDll "${QV_DIST}/x86/${QV_MODULE}" "$Dir32"
    ${Else}
        !insertmacro PlaceDll "${QV_DIST}/x86/${QV_MODULE}" "$INSTDIR"
    ${EndIf}
    ClearErrors
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"
    ${If} ${Errors}
        MessageBox MB_OK|MB_ICONSTOP "$INSTDIR\${UNINSTALLER} could not be written." /SD IDOK
        SetErrorLevel 2
        Abort
    ${EndIf}

    ClearErrors
    ${If} ${IsNativeAMD64}
        !insertmacro RegisterServer "$INSTDIR\${QV_MODULE}"
        SetRegView 32
        !insertmacro RegisterServer "$Dir32\${QV_MODULE}"
        SetRegView 64
    ${Else}
        !insertmacro RegisterServer "$INSTDIR\${QV_MODULE}"
    ${EndIf}

    ; The uninstall entry, in the machine's own view.
    WriteRegStr HKLM "${KEY_UNINSTALL}" "DisplayName" "${QV_PRODUCT}"
    WriteRegStr HKLM "${KEY_UNINSTALL}" "DisplayVersion" "${QV_VERSION}"
    WriteRegStr HKLM "${KEY_UNINSTALL}" "Publisher" "${QV_PUBLISHER}"
    WriteRegStr HKLM "${KEY_UNINSTALL}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKLM "${KEY_UNINSTALL}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    ${If} $Dir32 != $INSTDIR
        ${GetSize} "$Dir32" "/S=0K" $1 $2 $3
        IntOp $0 $0 + $1
    ${EndIf}
    WriteRegDWORD HKLM "${KEY_UNINSTALL}" "EstimatedSize" $0
    ${If} ${Errors}
        MessageBox MB_OK|MB_ICONSTOP "The registration of ${QV_PRODUCT} could not be written." /SD IDOK
        SetErrorLevel 2
        Abort
    ${EndIf}

    !insertmacro NotifyShell
SectionEnd

Function un.onInit
    !insertmacro RequireAdmin
    ; The uninstaller stands in the 64-bit (or only) install folder.
    !insertmacro ChooseLayout
FunctionEnd

Section "Uninstall"
    ; The registration goes first, so that the shell creates no new handler
    ; while the files are removed.
    !insertmacro UnregisterServer
    ${If} ${IsNativeAMD64}
        SetRegView 32
        !insertmacro UnregisterServer
        SetRegView 64
    ${EndIf}
    DeleteRegKey HKLM "${KEY_UNINSTALL}"
    !insertmacro NotifyShell

    ; A DLL that Explorer still holds cannot be deleted now; it goes at the
    ; next restart, with its folder.
    Delete /REBOOTOK "$INSTDIR\${QV_MODULE}"
    ${If} $Dir32 != $INSTDIR
        Delete /REBOOTOK "$Dir32\${QV_MODULE}"
        RMDir /REBOOTOK "$Dir32"
    ${EndIf}
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir /REBOOTOK "$INSTDIR"

    ${If} ${RebootFlag}
        MessageBox MB_YESNO|MB_ICONQUESTION "A file of ${QV_PRODUCT} is still in use and will be removed when Windows restarts.$\r$\n$\r$\nRestart now?" /SD IDNO IDNO +2
        Reboot
    ${EndIf}
SectionEnd
