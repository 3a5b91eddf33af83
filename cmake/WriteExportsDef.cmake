# Writes the module-definition (.def) file that names the Windows DLL's exports:
# every global symbol that the library's own object files define, less the
# copies of std, fmt, spdlog and nlohmann code compiled into them: the rule of
# src/libvestra_kit.map on Linux, so both builds export the library's own set.
#
#   cmake -DNM=nm -DDLL=Vestra_kit.dll -DOBJECTS="a.obj;b.obj" -DOUTPUT=Vestra_kit.def -P WriteExportsDef.cmake
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST), in script mode too
foreach(var NM DLL OBJECTS OUTPUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "WriteExportsDef.cmake needs -D${var}=...")
    endif()
endforeach()

# Mangled prefixes of the code that stays private, as in src/libvestra_kit.map.
set(private_prefixes
    _ZNSt _ZNKSt _ZSt _ZN3fmt _ZNK3fmt _ZN6spdlog _ZNK6spdlog _ZN8nlohmann _ZNK8nlohmann)
foreach(kind I S V)
    foreach(space St NSt N3fmt N6spdlog N8nlohmann N9__gnu_cxx)
        list(APPEND private_prefixes _ZT${kind}${space})
    endforeach()
endforeach()
list(JOIN private_prefixes "|" private_alternatives)
# Also their functions' local statics and guard variables, which the Linux
# build takes from the shared fmt and spdlog or keeps out of its table, and the
# inline printf family of mingw's stdio.h.
set(private_regex
    "^(${private_alternatives}|(_ZZ|_ZGVZ)NK?(St|3fmt|6spdlog|8nlohmann)|_Z[0-9]+v?[sfn]*printf)")

execute_process(COMMAND ${NM} --defined-only --extern-only ${OBJECTS}
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "${NM} failed on the library's objects")
endif()
string(REPLACE "\n" ";" lines "${listing}")

set(functions "")
set(data "")
foreach(line IN LISTS lines)
    # "ADDRESS TYPE NAME"; mingw's own helper names (.refptr., .weak.) start with a dot.
    if(NOT line MATCHES "^[0-9a-fA-F]+ ([A-Z]) ([^.].*)$")
        continue()
    endif()
    set(type ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    if(name MATCHES "${private_regex}" OR name MATCHES "^__imp_")
        continue()
    endif()
    if(type STREQUAL "T")
        list(APPEND functions ${name})
    elseif(type MATCHES "^[DBR]$")
        list(APPEND data ${name})
    endif()
endforeach()
list(REMOVE_DUPLICATES functions)
list(REMOVE_DUPLICATES data)
list(SORT functions)
list(SORT data)
# initLog also under the name MSVC gives it, for hosts built by MSVC against the
# header: it takes nothing and returns an int, so the call is the same.
if("_Z7initLogv" IN_LIST functions)
    list(APPEND functions "?initLog@@YAHXZ=_Z7initLogv")
endif()

set(text "LIBRARY ${DLL}\nEXPORTS\n")
foreach(name IN LISTS functions)
    string(APPEND text "    ${name}\n")
endforeach()
foreach(name IN LISTS data)
    string(APPEND text "    ${name} DATA\n")
endforeach()
# Unchanged content keeps its time stamp, so nothing relinks for nothing.
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${text}" @ONLY)
