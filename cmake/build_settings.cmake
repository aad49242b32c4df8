# Build settings of the app, shared by the main build and the fuzz build. A version ending
# in "-dev" marks a development build.
set(CORVANTIS_VERSION "0.4.11" CACHE STRING "app version")
set(CORVANTIS_SERVER "https://corvantis.example" CACHE STRING "built-in service origin")
set(CORVANTIS_UPDATE_HOST "updates.corvantis.example" CACHE STRING "update feed host")
set(CORVANTIS_UPDATE_KEY "" CACHE STRING "built-in update verification key (base64url Ed25519 public key), empty for none")
set(CORVANTIS_STUDIO_DOMAIN "roblox.com" CACHE STRING "the Studio platform's own domain")

# Writes app/build_settings.h under `dir` from the settings above.
function(corvantis_build_settings_header dir)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/app/build_settings.h.in ${dir}/app/build_settings.h @ONLY)
endfunction()
