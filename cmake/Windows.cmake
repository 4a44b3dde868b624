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
