  ; skerrow: command-line options of the installer (/PATH=) and the uninstaller's first page.
  ; A 64-bit installer (Debian's nsis ships the amd64 stubs): it runs where skerrow.exe runs and
  ; sees the 64-bit registry and Program Files without redirection.
  Target amd64-unicode
  !include FileFunc.nsh
  !define MUI_UNCONFIRMPAGE_TEXT_TOP "If you installed skerrow as a Windows service, remove the service first, from an Administrator console: skerrow --uninstall-service NAME. Log files under ProgramData are kept."

  ; skerrow: the command-line options are checked before anything is created. This section comes
  ; before CPack's own, whose first step creates the install folder.
  Section "-skerrow options"
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/PATH=" $R1
    IfErrors skerrow_options_ok
    StrCmp $R1 "all" skerrow_options_ok
    StrCmp $R1 "user" skerrow_options_ok
    MessageBox MB_OK|MB_ICONSTOP "Unknown value /PATH=$R1 (use /PATH=all or /PATH=user). Nothing was installed." /SD IDOK
    Abort
    skerrow_options_ok:
  SectionEnd

  ; skerrow: the uninstaller takes the bin folder off the PATH it was added to; a user PATH value
  ; that this leaves empty was made by the install, and goes too.
  Function un.onUninstSuccess
    StrCmp $ADD_TO_PATH_CURRENT_USER "1" 0 skerrow_user_path_done
    ClearErrors
    ReadRegStr $R0 HKCU "Environment" "PATH"
    IfErrors skerrow_user_path_done
    StrCmp $R0 "" 0 skerrow_user_path_done
    DeleteRegValue HKCU "Environment" "PATH"
    SendMessage ${HWND_BROADCAST} ${WM_WININICHANGE} 0 "STR:Environment" /TIMEOUT=5000
    skerrow_user_path_done:
  FunctionEnd
