; The Windows installer: puts "Vask Grun.vst3" into the common VST3 folder
; (C:\Program Files\Common Files\VST3), where every Windows host looks, and
; registers an uninstaller under Apps & features. Installing over an earlier
; version replaces its files; /S installs and uninstalls without a window.
;
;   makensis -DVERSION=1.0.0 -DBUNDLE=<"Vask Grun.vst3" folder> -DLICENSE_FILE=<LICENSE>
;            -DNOTICES_FILE=<THIRD-PARTY-NOTICES.txt> -DOUTFILE=<setup.exe>
;            [-DPRESETS=<folder of .vstpreset files>] installer.nsi
;
; The factory presets go to the all-users VST3 preset folder of the plug-in
; (%PROGRAMDATA%\VST3 Presets\morvelda3\Vask Grun), where VST3 hosts list them.

Unicode true
Target amd64-unicode
ManifestDPIAware true

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define PRODUCT "Vask Grun"
!define PUBLISHER "morvelda3"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VaskGrun"
!define VST3_FOLDER "$COMMONFILES64\VST3"
; $APPDATA is %PROGRAMDATA% in the all-users context both sections set.
!define PRESETS_PARENT "$APPDATA\VST3 Presets"
!define PRESETS_FOLDER "${PRESETS_PARENT}\${PUBLISHER}\${PRODUCT}"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
; The uninstaller, the licence and the notices live here; the plug-in itself
; goes to the VST3 folder, which hosts expect and which is not a choice.
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) 2026 ${PUBLISHER}; GNU General Public License version 3"

!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "This installs the ${PRODUCT} ${VERSION} guitar fuzz pedal as a VST3 plug-in into$\r$\n$\r$\n${VST3_FOLDER}$\r$\n$\r$\nAn earlier version there is replaced. Rescan plug-ins in your audio workstation afterwards."
!define MUI_FINISHPAGE_TEXT "${PRODUCT} ${VERSION} is installed in the VST3 folder. Rescan plug-ins in your audio workstation to find it.$\r$\n$\r$\nTo remove it, use Apps && features (Installed apps) in the Windows settings."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${LICENSE_FILE}"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Function un.onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Section "Vask Grun VST3"
    ; The bundle is replaced as a whole, so no file of an earlier version stays.
    RMDir /r "${VST3_FOLDER}\${PRODUCT}.vst3"
    SetOutPath "${VST3_FOLDER}"
    File /r "${BUNDLE}"

!ifdef PRESETS
    ; The folder holds the factory presets only: replaced as a whole too.
    RMDir /r "${PRESETS_FOLDER}"
    SetOutPath "${PRESETS_FOLDER}"
    File "${PRESETS}/*.vstpreset"
!endif

    SetOutPath "$INSTDIR"
    File "/oname=LICENSE.txt" "${LICENSE_FILE}"
    File "/oname=THIRD-PARTY-NOTICES.txt" "${NOTICES_FILE}"
    WriteUninstaller "$INSTDIR\Uninstall.exe"

    ${GetSize} "${VST3_FOLDER}\${PRODUCT}.vst3" "/S=0K" $0 $1 $2
    ${GetSize} "$INSTDIR" "/S=0K" $3 $1 $2
    IntOp $0 $0 + $3

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    RMDir /r "${VST3_FOLDER}\${PRODUCT}.vst3"
    RMDir /r "${PRESETS_FOLDER}"
    ; The vendor's and the common preset folder only if nothing else is in them.
    RMDir "${PRESETS_PARENT}\${PUBLISHER}"
    RMDir "${PRESETS_PARENT}"
    Delete "$INSTDIR\LICENSE.txt"
    Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
