  ; skerrow: a silent install chooses the PATH option on the command line:
  ; /PATH=all (system PATH) or /PATH=user (the installing user's PATH); without it PATH is left alone.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PATH=" $R1
  IfErrors skerrow_path_option_done
  StrCmp $R1 "all" 0 skerrow_path_option_user
    !insertmacro MUI_INSTALLOPTIONS_WRITE "NSIS.InstallOptions.ini" "Field 2" "State" "0"
    !insertmacro MUI_INSTALLOPTIONS_WRITE "NSIS.InstallOptions.ini" "Field 3" "State" "1"
    !insertmacro MUI_INSTALLOPTIONS_WRITE "NSIS.InstallOptions.ini" "Field 4" "State" "0"
    Goto skerrow_path_option_done
  skerrow_path_option_user:
  ; (any other value was refused before the install began: "-skerrow options" in defines.nsh)
    !insertmacro MUI_INSTALLOPTIONS_WRITE "NSIS.InstallOptions.ini" "Field 2" "State" "0"
    !insertmacro MUI_INSTALLOPTIONS_WRITE "NSIS.InstallOptions.ini" "Field 3" "State" "0"
    !insertmacro MUI_INSTALLOPTIONS_WRITE "NSIS.InstallOptions.ini" "Field 4" "State" "1"
  skerrow_path_option_done:
