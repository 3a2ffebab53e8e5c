# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS): mends the
# debug symbols package as Debian's own tools make it. CMake 3.25's lists its files
# in md5sums by their absolute paths in the build folder, makes them executable,
# leaves its folders with the modes of the build's umask, and gives the package no
# documentation folder; the folder is a link to the main package's, which it depends
# on at the same version.
set(debug_packages ${CPACK_PACKAGE_FILES})
list(FILTER debug_packages INCLUDE REGEX "-dbgsym_[^/]*\\.ddeb$")
foreach(debug_package IN LISTS debug_packages)
  set(root "${CPACK_TOPLEVEL_DIRECTORY}/mended-dbgsym")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb --raw-extract "${debug_package}" "${root}" COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE symbol_files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/usr/*")
  list(SORT symbol_files)
  set(md5sums "")
  foreach(symbol_file IN LISTS symbol_files)
    file(MD5 "${root}/${symbol_file}" sum)
    string(APPEND md5sums "${sum}  ${symbol_file}\n")
  endforeach()
  file(WRITE "${root}/DEBIAN/md5sums" "${md5sums}")

  file(MAKE_DIRECTORY "${root}/usr/share/doc")
  # Every folder 0755 and every file 0644, whatever the umask of the caller, under
  # which the extraction and the lines above made theirs (0775 and 0664 under a
  # desktop user's 0002).
  file(CHMOD_RECURSE "${root}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(CREATE_LINK ${CPACK_PACKAGE_NAME} "${root}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym" SYMBOLIC)
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${root}" "${debug_package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${root}")
endforeach()
