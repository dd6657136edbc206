  ; skerrow: command-line options of the installer (/PATH=) and the uninstaller's first page.
  ; A 64-bit installer (Debian's nsis ships the amd64 stubs): it runs where skerrow.exe runs and
  ; sees the 64-bit registry and Program Files without redirection.
  Target amd64-unicode
  !include FileFunc.nsh
  !define MUI_UNCONFIRMPAGE_TEXT_TOP "If you installed skerrow as a Windows service, remove the service first, from an Administrator console: skerrow --uninstall-service NAME. Log files under ProgramData are kept."
