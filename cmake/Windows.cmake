# Windows build (cross-built with mingw-w64 against scripts/windows-deps):
# one static executable that needs no DLL beside it, libraries that link
# statically, and the imported targets given the system libraries their
# static archives need.
enable_language(RC)
add_compile_definitions(NGTCP2_STATICLIB CURL_STATICLIB _WIN32_WINNT=0x0A00 WINVER=0x0A00
                        WIN32_LEAN_AND_MEAN NOMINMAX)
# The C++ and threads runtimes go into the executable, not beside it.
add_link_options(-static -static-libgcc -static-libstdc++ $<$<CONFIG:Release>:-s>)
# No link time in the program's header: two builds of one source give one
# program (scripts/release compares them).
add_link_options($<$<CONFIG:Release>:-Wl,--no-insert-timestamp>)

# pkg-config's static flags: the archives need their own dependencies named.
foreach(pkg NETTLE GNUTLS NGTCP2 CURL)
  set(extra ${${pkg}_STATIC_LIBRARIES})
  list(REMOVE_ITEM extra ${${pkg}_LIBRARIES})
  if(extra)
    set_property(TARGET PkgConfig::${pkg} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${extra})
  endif()
endforeach()
# The static archives name their own dependencies by bare name (-lnettle).
link_directories(${TARN_WINDOWS_PREFIX}/lib)
# The crypto helper's archive comes after ngtcp2's in pkg-config's order but
# calls into it: ngtcp2 once more behind it.
set_property(TARGET PkgConfig::NGTCP2 APPEND PROPERTY INTERFACE_LINK_LIBRARIES ngtcp2)
# Winsock for Asio and our own socket code, everywhere.
link_libraries(ws2_32 mswsock)

# No DLL from the program's folder. Windows looks for a directly imported DLL
# that is not one of its KnownDLLs in the program's own folder first, and the
# program first runs from a download folder. Each such DLL that we or our
# libraries link gets a delay-load import library of the same name, found
# before the toolchain's: its import moves to the delay-load table and the
# DLL is loaded on first use, from the system folder alone
# (src/platform/win32/library_search.cpp). The KnownDLLs (kernel32, user32,
# advapi32, ws2_32, ole32, shell32, msvcrt...) stay ordinary imports.
set(TARN_DELAY_LOADED bcrypt crypt32 dnsapi iphlpapi mswsock ncrypt secur32 userenv version winhttp)
set(delayDir ${CMAKE_BINARY_DIR}/delayload)
file(MAKE_DIRECTORY ${delayDir})
find_program(TARN_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
find_program(TARN_NM NAMES x86_64-w64-mingw32-nm REQUIRED)
foreach(lib ${TARN_DELAY_LOADED})
  set(delayLib ${delayDir}/lib${lib}.a)
  if(EXISTS ${delayLib})
    continue()
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${lib}.a
                  OUTPUT_VARIABLE importLib OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${TARN_DLLTOOL} --identify ${importLib}
                  OUTPUT_VARIABLE dllName OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${TARN_NM} -g --defined-only ${importLib}
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  # Every function the import library names (as its "__imp_" pointer).
  string(REGEX MATCHALL "__imp_[A-Za-z0-9_@?$]+" names "${symbols}")
  list(TRANSFORM names REPLACE "^__imp_" "")
  list(REMOVE_DUPLICATES names)
  list(JOIN names "\n" exports)
  file(WRITE ${delayDir}/${lib}.def "LIBRARY \"${dllName}\"\nEXPORTS\n${exports}\n")
  execute_process(COMMAND ${TARN_DLLTOOL} --input-def ${delayDir}/${lib}.def --dllname ${dllName}
                          --output-delaylib ${delayLib}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
link_directories(BEFORE ${delayDir})
# pkg-config resolved some of them to the toolchain's own files: back to bare
# names, which the folder above answers.
foreach(pkg NETTLE GNUTLS NGTCP2 CURL)
  get_target_property(libs PkgConfig::${pkg} INTERFACE_LINK_LIBRARIES)
  foreach(lib ${TARN_DELAY_LOADED})
    list(TRANSFORM libs REPLACE "^.*/lib${lib}\\.(dll\\.)?a$" "${lib}")
  endforeach()
  set_property(TARGET PkgConfig::${pkg} PROPERTY INTERFACE_LINK_LIBRARIES "${libs}")
endforeach()
