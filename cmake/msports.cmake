# The import library of msports.dll (the COM port name database), which mingw-w64 does not
# ship: built from cmake/msports.def with the toolchain's dlltool. The names carry their
# stdcall argument sizes in 32-bit code only, so the 64-bit build drops them from the list.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
    set(msports_arch i686)
else()
    set(msports_arch x86_64)
endif()
find_program(MSPORTS_DLLTOOL NAMES ${msports_arch}-w64-mingw32-dlltool REQUIRED)

set(msports_def ${CMAKE_CURRENT_LIST_DIR}/msports.def)
if(msports_arch STREQUAL "x86_64")
    file(READ ${msports_def} msports_text)
    string(REGEX REPLACE "@[0-9]+" "" msports_text "${msports_text}")
    set(msports_def ${CMAKE_BINARY_DIR}/msports.def)
    file(WRITE ${msports_def} "${msports_text}")
endif()

set(msports_lib ${CMAKE_BINARY_DIR}/libmsports.a)
add_custom_command(OUTPUT ${msports_lib}
    COMMAND ${MSPORTS_DLLTOOL} -d ${msports_def} -l ${msports_lib} -k
    DEPENDS ${msports_def} ${CMAKE_CURRENT_LIST_DIR}/msports.def
    COMMENT "Building the import library of msports.dll")
add_custom_target(msports_import DEPENDS ${msports_lib})

add_library(msports STATIC IMPORTED GLOBAL)
set_target_properties(msports PROPERTIES IMPORTED_LOCATION ${msports_lib})
add_dependencies(msports msports_import)
