# The packages from outside the project that the build found, each under the
# name Homebrew installs it by, beside the file the build took from it; written
# at the end of the configure to packages-used.tsv in the build folder, against
# which tests/packaging checks the README's list of what to install. The
# platform's crypto library is named platform-digest: on macOS it is part of the
# system and installs nothing.
function(flasher_uses_package name found)
  set_property(GLOBAL APPEND PROPERTY FLASHER_PACKAGES_USED "${name}\t${found}")
endfunction()

function(flasher_write_packages_used)
  get_property(used GLOBAL PROPERTY FLASHER_PACKAGES_USED)
  list(REMOVE_DUPLICATES used)
  list(JOIN used "\n" text)
  file(WRITE ${PROJECT_BINARY_DIR}/packages-used.tsv "${text}\n")
endfunction()
