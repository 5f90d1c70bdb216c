#!/usr/bin/env bash
# Checks that every Windows executable in a folder imports only DLLs that come with Windows,
# so that it runs from a plain copy: no MinGW runtime, no libstdc++, no winpthread.
set -euo pipefail
folder=${1:?usage: check_imports.sh FOLDER}
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}

# Windows' own DLLs, upper case.
system_dlls='^(KERNEL32|USER32|GDI32|COMDLG32|COMCTL32|ADVAPI32|SETUPAPI|SHELL32|SHLWAPI|OLE32|OLEAUT32|UXTHEME|DWMAPI|WINMM|WS2_32|MSWSOCK|NORMALIZ|IPHLPAPI|VERSION|CFGMGR32|MSVCRT|UCRTBASE|NTDLL|BCRYPT|API-MS-WIN-[A-Z0-9-]+)\.DLL$'

shopt -s nullglob
executables=("$folder"/*.exe)
if [ ${#executables[@]} -eq 0 ]; then
    echo "no executables in $folder"
    exit 1
fi
bad=0
for exe in "${executables[@]}"; do
    while read -r dll; do
        if ! [[ ${dll^^} =~ $system_dlls ]]; then
            echo "$(basename "$exe") imports $dll, which Windows does not provide"
            bad=1
        fi
    done < <("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p')
done
[ $bad -eq 0 ] && echo "${#executables[@]} executables import only system DLLs"
exit $bad
