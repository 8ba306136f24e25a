; The Windows installer: the portable folder into Program Files\Tambrel, a
; Start-menu entry, an entry in the list of installed programs and an
; uninstaller that removes exactly what was installed. makensis is given
; VERSION, STAGE (the portable folder), OUTFILE, and the lists FILES and
; UNFILES that packaging.cmake writes from STAGE.
; A 64-bit installer for a 64-bit program: it runs where the program runs,
; and Wine without its 32-bit half runs it too.
Target amd64-unicode
!include "MUI2.nsh"

Name "Tambrel"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tambrel"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductName" "Tambrel"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "CompanyName" "Vexlow"
VIAddVersionKey /LANG=2052 "FileDescription" "Tambrel setup"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Vexlow"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tambrel"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; For every user of the machine, as Program Files is.
Function .onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Function un.onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Section "Tambrel"
    !include "${FILES}"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\Tambrel.lnk" "$INSTDIR\tambrel.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tambrel"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Vexlow"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tambrel.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Only what the installer put there: a folder chosen with /D may hold the
; user's own files, and the downloaded sounds live in the user's data folder.
Section "Uninstall"
    !include "${UNFILES}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\Tambrel.lnk"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
