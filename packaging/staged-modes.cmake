# Run by CPack after it installed the package's files into its staging folder, before
# it packs them (CPACK_PRE_BUILD_SCRIPTS): every folder gets mode 0755. The install
# makes the folders it needs with that mode less the caller's umask (0700 under a
# umask of 0077), and CPack the staging folder's own likewise; the files have their
# modes from the install rules already.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(folders "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
foreach(path IN LISTS staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    list(APPEND folders "${path}")
  endif()
endforeach()
file(CHMOD ${folders}
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
