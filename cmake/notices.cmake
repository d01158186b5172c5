# THIRD_PARTY_NOTICES.txt (made and checked by scripts/notices) goes with
# the files users install: corvena_ship_notices(TARGET FILE) copies it to
# FILE whenever TARGET is built, and again whenever it changes. Beside
# Corvena.clap it is Corvena-THIRD_PARTY_NOTICES.txt: CLAP files share
# one folder with other makers' plug-ins.
set(CORVENA_NOTICES "${CMAKE_SOURCE_DIR}/THIRD_PARTY_NOTICES.txt")
function(corvena_ship_notices target file)
  add_custom_command(OUTPUT "${file}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${CORVENA_NOTICES}" "${file}"
    DEPENDS "${CORVENA_NOTICES}"
    COMMENT "Copying the third-party notices to ${file}")
  # a source of the target that is not compiled: made with it
  target_sources(${target} PRIVATE "${file}")
endfunction()
