#!/usr/bin/env bash
# Checks the export and import tables of the Windows DLLs:
#   bash tests/dll/check_tables.sh build-win32/vlxmlrpc.dll [build-win64/vlxmlrpc.dll]
# - The host's nine names are exported exactly, undecorated, on every
#   architecture, _XMLServer as data.
# - i686: nothing else is exported (C++ programs link the toolkit archive).
#   x86_64: every other export is a C++ symbol of the toolkit (namespace vlx),
#   never one of the C run-time, the C++ run-time or a third-party library.
# - The DLL imports Windows system DLLs only.
set -uo pipefail

expected_c=(_XMLServer _closeXMLServer _createXMLServer _getXMLServerPort _getXMLServerStatus
  _setXMLAccessKey _setXMLServerCallBack _setXMLServerPort _setXMLServerStatus)
system_dlls='^(kernel32|user32|gdi32|ws2_32|crypt32|bcrypt|advapi32|msvcrt)\.dll$'

fail=0
bad() {
  echo "FAIL $1: $2"
  fail=1
}

for dll in "$@"; do
  if [ ! -f "$dll" ]; then
    bad "$dll" "missing"
    continue
  fi
  format=$(objdump -f "$dll" | sed -n 's/.*file format //p')
  case $format in
    pei-i386 | pei-x86-64) ;;
    *) bad "$dll" "not a Windows DLL ($format)" ;;
  esac
  dump=$(objdump -p "$dll")
  exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && /^$/ {exit}
                 on {print $NF}' <<<"$dump")
  # The host's C names: all there, and no decorated twin beside them.
  for name in "${expected_c[@]}"; do
    grep -qxF "$name" <<<"$exports" || bad "$dll" "export $name missing"
    grep -qxF "_$name" <<<"$exports" && bad "$dll" "decorated export _$name"
  done
  # _XMLServer is data: the import library beside the DLL gives it no call
  # thunk, as it gives each function.
  implib="$dll.a"
  if [ -f "$implib" ]; then
    # i686 C symbols carry one more leading underscore than the C name.
    strip='s/^//'
    [ "$format" = pei-i386 ] && strip='s/^_//'
    thunks=$(nm -g "$implib" 2>/dev/null | awk '$2 == "T" {print $3}' | sed "$strip")
    grep -qxF _createXMLServer <<<"$thunks" || bad "$dll" "no call thunk for _createXMLServer"
    grep -qxF _XMLServer <<<"$thunks" && bad "$dll" "_XMLServer is exported as code, not data"
  else
    bad "$dll" "import library $implib missing"
  fi
  others=$(grep -vxF -f <(printf '%s\n' "${expected_c[@]}") <<<"$exports" || true)
  if [ "$format" = pei-i386 ]; then
    [ -z "$others" ] || bad "$dll" "exports more than the host's names: $(head -3 <<<"$others" | tr '\n' ' ')"
  elif [ -z "$others" ]; then
    bad "$dll" "no C++ class of the toolkit is exported"
  fi
  # Everything else: C++ names of the toolkit (namespace vlx): functions,
  # vtables, type information, thunks; nothing of std:: or of the C libraries.
  while IFS=$'\t' read -r sym demangled; do
    [ -n "$sym" ] || continue
    case $sym in _Z*) ;; *)
      bad "$dll" "foreign export $sym"
      continue
      ;;
    esac
    demangled=${demangled#vtable for }
    demangled=${demangled#construction vtable for }
    demangled=${demangled#VTT for }
    demangled=${demangled#typeinfo for }
    demangled=${demangled#typeinfo name for }
    demangled=${demangled#non-virtual thunk to }
    demangled=${demangled#virtual thunk to }
    demangled=${demangled#guard variable for }
    case $demangled in vlx::*) ;; *) bad "$dll" "foreign export $sym ($demangled)" ;; esac
  done < <(paste <(printf '%s\n' "$others") <(printf '%s\n' "$others" | c++filt))

  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")
  [ -n "$imports" ] || bad "$dll" "no import table found"
  while IFS= read -r imp; do
    [ -n "$imp" ] || continue
    lower=$(tr '[:upper:]' '[:lower:]' <<<"$imp")
    [[ $lower =~ $system_dlls ]] || bad "$dll" "imports $imp, which is no Windows system DLL"
  done <<<"$imports"

  if [ $fail -eq 0 ]; then
    echo "ok $dll ($format): $(wc -l <<<"$exports") exports, imports $(tr '\n' ' ' <<<"$imports")"
  fi
done
exit $fail
