# Build settings: every value here is a cache variable that a build replaces by
# name (-DVersion=..., -DDiscoveryPub=...), never by editing the source.
set(Version "1.2.17" CACHE STRING "the launcher's own version")
set(DiscoveryPub "" CACHE STRING "standard base64 Ed25519 key of the discovery document and release manifest (empty: discovery and self-update off)")
set(TokenPub "" CACHE STRING "standard base64 Ed25519 key of relay tokens and the access document")

set(PortalHost "portal.tarn.example" CACHE STRING "the community portal's HTTPS host")
set(ReleaseHost "releases.tarn.example" CACHE STRING "the release host")
set(CommunityDomain "tarn.example" CACHE STRING "the community's domain: quick-access links must stay on it")
set(CommunitySite "https://tarn.example/" CACHE STRING "the community site's root address (leads to its Discord)")
set(DownloadPage "https://portal.tarn.example/download" CACHE STRING "the portal's manual-download page")
set(AccountSite "https://account.tarn.example" CACHE STRING "the account site of the quick-access links")
set(MapsSite "https://maps.tarn.example" CACHE STRING "the map-management site of the quick-access links")

set(StatusURL "https://${PortalHost}/launcher/status.json" CACHE STRING "server status feed")
set(LinksURL "https://${PortalHost}/launcher/links.json" CACHE STRING "quick-access links feed")
set(DiscoveryAuthURL "https://${PortalHost}/launcher/discovery.json" CACHE STRING "signed discovery document")
set(AccessURL "https://${PortalHost}/launcher/access.json" CACHE STRING "signed DEV access document")
set(ReleaseURL "https://${ReleaseHost}/launcher/release.json" CACHE STRING "signed release manifest")
set(KnockPort "8444" CACHE STRING "default UDP knock port of the fronts")
set(Front "" CACHE STRING "static front host:port (fallback when discovery is off)")
set(PSK "" CACHE STRING "pre-shared relay key")

foreach(setting Version DiscoveryPub TokenPub PortalHost ReleaseHost CommunityDomain
        CommunitySite DownloadPage AccountSite MapsSite StatusURL LinksURL
        DiscoveryAuthURL AccessURL ReleaseURL KnockPort Front PSK)
  if("${${setting}}" MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "build setting ${setting} must not hold quotes, backslashes or line breaks")
  endif()
endforeach()

string(REGEX MATCHALL "[0-9]+" _tarn_version_parts "${Version}.0.0.0")
list(SUBLIST _tarn_version_parts 0 4 _tarn_version_parts)
list(JOIN _tarn_version_parts "," TARN_VERSION_COMMAS)

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
add_library(tarn_settings INTERFACE)
target_include_directories(tarn_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
