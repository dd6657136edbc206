  ; skerrow: a service installed with --install-service runs bin\skerrow.exe from this folder.
  ; Removing the files would leave that service broken, so the uninstaller stops and says how
  ; to remove the service first.
  StrCpy $R0 0
  StrCpy $R5 "$INSTDIR\bin\skerrow.exe"
  StrLen $R3 $R5
  IntOp $R6 $R3 + 1
  skerrow_service_loop:
    EnumRegKey $R1 HKLM "SYSTEM\CurrentControlSet\Services" $R0
    StrCmp $R1 "" skerrow_service_none
    IntOp $R0 $R0 + 1
    ReadRegStr $R2 HKLM "SYSTEM\CurrentControlSet\Services\$R1" "ImagePath"
    StrCpy $R4 $R2 $R3
    StrCmp $R4 $R5 skerrow_service_found
    StrCpy $R4 $R2 $R6
    StrCmp $R4 '"$R5' skerrow_service_found
    Goto skerrow_service_loop
  skerrow_service_found:
    MessageBox MB_OK|MB_ICONSTOP "The Windows service $R1 runs skerrow from this folder. Remove it first, from an Administrator console:$\r$\n$\r$\n    skerrow --uninstall-service $R1$\r$\n$\r$\nthen run this uninstaller again. Nothing was removed." /SD IDOK
    Abort
  skerrow_service_none:
