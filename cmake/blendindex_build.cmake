# Compiler settings for this project's own targets only, so that nothing of them reaches a parent
# project that adds this one with add_subdirectory.

# Instrumented builds for the sanitizer presets. Every target of the project, tests included, is
# built and linked with the same runtime, so that any report stops the test that caused it.
set(BLENDINDEX_SANITIZER "" CACHE STRING "Instrument the build: address (with undefined) or thread")
set_property(CACHE BLENDINDEX_SANITIZER PROPERTY STRINGS "" address thread)
set(blendindex_instrument_flags "")
if(BLENDINDEX_SANITIZER STREQUAL "address")
    set(blendindex_instrument_flags -fsanitize=address,undefined -fno-sanitize-recover=all
        -fno-omit-frame-pointer)
    set(blendindex_sanitizer_runtime libasan.so)
elseif(BLENDINDEX_SANITIZER STREQUAL "thread")
    set(blendindex_instrument_flags -fsanitize=thread -fno-omit-frame-pointer)
    set(blendindex_sanitizer_runtime libtsan.so)
elseif(NOT BLENDINDEX_SANITIZER STREQUAL "")
    message(FATAL_ERROR "BLENDINDEX_SANITIZER must be empty, address or thread")
endif()
if(blendindex_sanitizer_runtime)
    # Programs that were not built instrumented (python3, a child of a test) need the runtime
    # loaded first to run code from this build.
    execute_process(
        COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${blendindex_sanitizer_runtime}
        OUTPUT_VARIABLE BLENDINDEX_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(BLENDINDEX_SANITIZER_RUNTIME "${BLENDINDEX_SANITIZER_RUNTIME}" REALPATH)
endif()

option(BLENDINDEX_FUZZ "Build the libFuzzer targets (clang only); instruments every target" OFF)
if(BLENDINDEX_FUZZ)
    # Undefined behaviour must stop the run, or the fuzzer would only print it and go on.
    set(blendindex_instrument_flags -fsanitize=fuzzer-no-link,address,undefined
        -fno-sanitize-recover=all -fno-omit-frame-pointer -fno-sanitize-coverage=trace-cmp)
endif()

# blendindex_target_defaults(TARGET): warnings, and the instrumentation of the build.
function(blendindex_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
        ${blendindex_instrument_flags})
    if(BLENDINDEX_SANITIZER STREQUAL "address")
        # The instrumentation makes GCC 12 see uninitialized values inside <regex> and
        # <functional> that are not there.
        target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
    endif()
    get_target_property(type ${target} TYPE)
    if(type MATCHES "EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY" AND NOT BLENDINDEX_FUZZ)
        target_link_options(${target} PRIVATE ${blendindex_instrument_flags})
    endif()
endfunction()

# blendindex_hide_symbols(TARGET): the library's internals never become part of its ABI.
function(blendindex_hide_symbols target)
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
    )
endfunction()
