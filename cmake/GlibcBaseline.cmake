# The glibc 2.17 baseline of the plugin and of the release's command.
#
# Built against any newer glibc, a program or library linked with
# tarvic_glibc_baseline() asks for no symbol version above GLIBC_2.17, so that
# it loads on every Linux from glibc 2.17 on (x86-64 and aarch64):
# plugin/glibc_baseline.cpp says how. Its list of functions gives the linker's
# --wrap options and the link-time stand-ins of glibc 2.17's libpthread.so.0
# and libdl.so.2: each defines its functions at the architecture's first
# version, so that the versions are recorded as those libraries'. Left out of
# sanitizer and fuzz builds, whose runtimes need the build machine's glibc.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT TARVIC_SANITIZE AND NOT TARVIC_FUZZ)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(TARVIC_GLIBC_FIRST GLIBC_2.2.5)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(TARVIC_GLIBC_FIRST GLIBC_2.17)
  endif()
endif()
if(TARVIC_GLIBC_FIRST)
  set(TARVIC_GLIBC_STANDINS ${PROJECT_BINARY_DIR}/glibc-standins)
  file(STRINGS ${PROJECT_SOURCE_DIR}/plugin/glibc_baseline.cpp TARVIC_GLIBC_WRAPPED REGEX "^TARVIC_FIRST_VERSION\\(")
  foreach(line IN LISTS TARVIC_GLIBC_WRAPPED)
    string(REGEX REPLACE "^TARVIC_FIRST_VERSION\\(([a-z]+), *[^,]+, *([A-Za-z0-9_]+),.*" "\\1;\\2" entry "${line}")
    list(GET entry 0 library)
    list(GET entry 1 name)
    list(APPEND TARVIC_GLIBC_${library} ${name})
  endforeach()
  foreach(library pthread dl)
    set(soversion 0)
    if(library STREQUAL "dl")
      set(soversion 2)
    endif()
    set(source "")
    foreach(name IN LISTS TARVIC_GLIBC_${library})
      string(APPEND source "void ${name}(void) {}\n")
    endforeach()
    list(JOIN TARVIC_GLIBC_${library} "; " names)
    file(WRITE ${TARVIC_GLIBC_STANDINS}/${library}.c "${source}")
    file(WRITE ${TARVIC_GLIBC_STANDINS}/${library}.map "${TARVIC_GLIBC_FIRST} { global: ${names}; local: *; };\n")
    add_library(tarvic_glibc_${library} SHARED ${TARVIC_GLIBC_STANDINS}/${library}.c)
    set_target_properties(tarvic_glibc_${library} PROPERTIES
      OUTPUT_NAME ${library} SUFFIX ".so.${soversion}" NO_SONAME ON
      LIBRARY_OUTPUT_DIRECTORY ${TARVIC_GLIBC_STANDINS} EXCLUDE_FROM_ALL ON)
    target_link_options(tarvic_glibc_${library} PRIVATE -nostdlib
      "-Wl,-soname,$<TARGET_FILE_NAME:tarvic_glibc_${library}>"
      "-Wl,--version-script=${TARVIC_GLIBC_STANDINS}/${library}.map")
    # Named to the linker by path after the objects that need it, not as a
    # library CMake would record in a run-time search path.
    list(APPEND TARVIC_GLIBC_STANDIN_FILES "-Wl,$<TARGET_FILE:tarvic_glibc_${library}>")
  endforeach()
endif()
# With PROGRAM, for a program (one that loads libraries): its start, the dl
# functions and timed waits too.
function(tarvic_glibc_baseline target)
  if(NOT TARVIC_GLIBC_FIRST)
    return()
  endif()
  # and those written in terms of older functions
  set(wrapped ${TARVIC_GLIBC_pthread} ${TARVIC_GLIBC_m} stat lstat fstat fstat64 pthread_cond_clockwait getentropy arc4random)
  if("PROGRAM" IN_LIST ARGN)
    list(APPEND wrapped ${TARVIC_GLIBC_dl} __libc_start_main)
    target_compile_definitions(${target} PRIVATE TARVIC_GLIBC_PROGRAM)
  endif()
  list(TRANSFORM wrapped PREPEND "-Wl,--wrap=")
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/plugin/glibc_baseline.cpp)
  # Each wrapper in a section of its own, so that those a target does not use
  # are left out with their references.
  set_source_files_properties(${PROJECT_SOURCE_DIR}/plugin/glibc_baseline.cpp PROPERTIES
    COMPILE_OPTIONS "-ffunction-sections;-fdata-sections"
    COMPILE_DEFINITIONS "TARVIC_GLIBC_FIRST=\"${TARVIC_GLIBC_FIRST}\"")
  target_link_options(${target} PRIVATE ${wrapped} "-Wl,--gc-sections")
  target_link_libraries(${target} PRIVATE "-Wl,--push-state,--as-needed" ${TARVIC_GLIBC_STANDIN_FILES}
                                          "-Wl,--pop-state")
  add_dependencies(${target} tarvic_glibc_pthread tarvic_glibc_dl)
endfunction()
