# Sourced by the shell test scripts: `check DESCRIPTION COMMAND...` runs the command and prints one
# "ok - ..." or "not ok - ..." line; $passed and $failed count them.
passed=0
failed=0
check() {
  local description=$1
  shift
  if "$@"; then
    echo "ok - $description"
    passed=$((passed + 1))
  else
    echo "not ok - $description"
    failed=$((failed + 1))
  fi
}
