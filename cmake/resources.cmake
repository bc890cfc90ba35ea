# Resources and property page libraries.
#
# card_embed_resources(<target> <rc-file>)
#   Windows: the .rc file is compiled into the target as usual. Linux: the mingw resource
#   compiler turns it into a .res image, which is embedded in the target and registered
#   with the platform layer for the module that holds it (FindResourceW, LoadStringW and
#   the dialogs of that module's HINSTANCE read it).
#
# card_page_library(<target> <sources...>)
#   A property page provider library: on Windows <target>32.dll or <target>64.dll with
#   the setupapi and comctl32 imports; on Linux the shared object <target>64.so in
#   ${PROJECT_BINARY_DIR}/bin, where the Device Manager stand-in finds it. .rc sources are
#   embedded with card_embed_resources, .def files are used on Windows only.

if(NOT WIN32)
    find_program(CARD_WINDRES NAMES x86_64-w64-mingw32-windres i686-w64-mingw32-windres windres
        DOC "The resource compiler that turns .rc files into .res images on Linux")
endif()

function(card_embed_resources target rc)
    get_filename_component(rc_path ${rc} ABSOLUTE)
    if(WIN32)
        target_sources(${target} PRIVATE ${rc_path})
        # The files the .rc includes: the resource compiler's rule does not track them.
        if(ARGN)
            set_property(SOURCE ${rc_path} APPEND PROPERTY OBJECT_DEPENDS ${ARGN})
        endif()
        return()
    endif()
    if(NOT CARD_WINDRES)
        message(FATAL_ERROR "card_embed_resources: no resource compiler (install binutils-mingw-w64)")
    endif()
    get_filename_component(rc_dir ${rc_path} DIRECTORY)
    get_filename_component(rc_name ${rc_path} NAME_WE)
    string(MAKE_C_IDENTIFIER "${target}_${rc_name}" symbol)
    set(res ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.res)
    set(embed ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_res.cpp)
    add_custom_command(OUTPUT ${res}
        COMMAND ${CARD_WINDRES} --input-format=rc --output-format=res -c 65001
            -I ${rc_dir} -i ${rc_path} -o ${res}
        DEPENDS ${rc_path} ${ARGN}
        COMMENT "Compiling resources ${rc_name}.rc"
        VERBATIM)
    file(CONFIGURE OUTPUT ${embed} CONTENT [=[
// The compiled resources of @rc_name@.rc, embedded in the module and registered for it.
#include <cstddef>

extern "C" void winsim_register_resources(const void* image, size_t size);
extern "C" void winsim_unregister_resources(const void* image);

asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".globl @symbol@_res_begin\n"
    ".hidden @symbol@_res_begin\n"
    "@symbol@_res_begin:\n"
    ".incbin \"@res@\"\n"
    ".globl @symbol@_res_end\n"
    ".hidden @symbol@_res_end\n"
    "@symbol@_res_end:\n"
    ".popsection\n");

extern "C" const unsigned char @symbol@_res_begin[];
extern "C" const unsigned char @symbol@_res_end[];

namespace {
struct Registration {
    Registration() {
        winsim_register_resources(@symbol@_res_begin,
                                  size_t(@symbol@_res_end - @symbol@_res_begin));
    }
    ~Registration() { winsim_unregister_resources(@symbol@_res_begin); }
} registration;
} // namespace
]=] @ONLY)
    set_source_files_properties(${embed} PROPERTIES OBJECT_DEPENDS ${res})
    target_sources(${target} PRIVATE ${embed})
endfunction()

function(card_page_library target)
    set(sources)
    set(rc_files)
    set(def_files)
    foreach(source ${ARGN})
        if(source MATCHES "\\.rc$")
            list(APPEND rc_files ${source})
        elseif(source MATCHES "\\.def$")
            list(APPEND def_files ${source})
        else()
            list(APPEND sources ${source})
        endif()
    endforeach()
    if(WIN32)
        add_library(${target} SHARED ${sources} ${def_files})
        set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${target}${CARD_WIN_BITS})
        target_link_libraries(${target} PRIVATE platform setupapi comctl32)
        target_link_options(${target} PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup
            -Wl,--fatal-warnings)
    else()
        add_library(${target} SHARED ${sources})
        set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${target}64
            LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
        target_link_libraries(${target} PRIVATE platform)
        # Every symbol the library uses must come from the platform layer or the C++
        # runtime, as every import of a Windows library must resolve when it is built.
        target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
    foreach(rc ${rc_files})
        card_embed_resources(${target} ${rc})
    endforeach()
endfunction()
