# Run by CPack once it has installed the files into its staging folder, before
# it makes the package: a Debian package also has the copyright file and the
# changelog in /usr/share/doc/knigi, its manual pages compressed, and its
# folders open to all (0755) whatever the umask of the build was. A plain
# install has none of this and keeps its pages as they are.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}/bin")
    message(FATAL_ERROR "No programs in the staging folder ${root}")
endif()

set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(folder_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Compressed by gzip -9n: the same bytes for the same text, with neither a
# name nor a time in them.
function(compress file)
    execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip ${file} failed: ${status}")
    endif()
endfunction()

set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_KNIGI_DEBIAN_COPYRIGHT}" "${doc}/copyright")
file(COPY_FILE "${CPACK_KNIGI_DEBIAN_CHANGELOG}" "${doc}/changelog.Debian")
file(CHMOD "${doc}/copyright" "${doc}/changelog.Debian" PERMISSIONS ${file_mode})
compress("${doc}/changelog.Debian")

file(GLOB pages "${root}/share/man/man*/*.[1-9]")
foreach(page IN LISTS pages)
    compress("${page}")
endforeach()

file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
        file(CHMOD "${entry}" PERMISSIONS ${folder_mode})
    endif()
endforeach()
