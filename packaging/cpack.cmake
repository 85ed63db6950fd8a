# The Debian package of Knigi, made from a Release build with
#
#   cpack -G DEB
#
# in its build folder (scripts/package-check.sh makes and checks one). The
# package installs into /usr; its dependencies on libraries are computed by
# dpkg-shlibdeps.

set(KNIGI_MAINTAINER "The Knigi developers <developers@knigi.org>")
set(KNIGI_DEBIAN_REVISION 1)

# The Debian changelog's newest entry is the version of this build.
set(changelog ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog} ${PROJECT_SOURCE_DIR}/LICENSE)
file(STRINGS ${changelog} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^knigi \\(${PROJECT_VERSION}-${KNIGI_DEBIAN_REVISION}\\) ")
    message(FATAL_ERROR "The newest entry of ${changelog} is not for ${PROJECT_VERSION}-${KNIGI_DEBIAN_REVISION}: "
                        "${changelog_head}")
endif()

# The copyright file in Debian's machine-readable format, its licence text
# taken from LICENSE: the notice's holder, then the text from its first
# paragraph on, each line indented by one blank and empty lines written " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.*)$")
    message(FATAL_ERROR "LICENSE has no line \"Copyright (c) ...\"")
endif()
set(copyright_holder "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" license_text)
string(REPLACE "\n" ";" license_lines "${license_text}")
set(copyright_text
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: Knigi\n"
    "Upstream-Contact: ${KNIGI_MAINTAINER}\n"
    "\n"
    "Files: *\n"
    "Copyright: ${copyright_holder}\n"
    "License: MIT\n"
    "\n"
    "License: MIT\n")
string(JOIN "" copyright_text ${copyright_text})
foreach(line IN LISTS license_lines)
    if(line STREQUAL "")
        string(APPEND copyright_text " .\n")
    else()
        string(APPEND copyright_text " ${line}\n")
    endif()
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright "${copyright_text}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME knigi)
set(CPACK_PACKAGE_VENDOR "The Knigi developers")
set(CPACK_PACKAGE_CONTACT "${KNIGI_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "catalogue of departments and their books")
set(CPACK_PACKAGE_DESCRIPTION
    "Knigi keeps departments and the books that belong to them. Its main
window shows the departments in an upper grid with a record navigator
and the books in a lower grid, each book with its price and its price
after a discount; at start the lower grid shows every book, and a button
links it to the current department. A search window finds the books of
one exact price.

The catalogue lives in an SQLite file of the user's own or on a
PostgreSQL server that several people share. On the first start from
the desktop, Knigi offers to create an empty database or one with demo
data. The knigi-admin command sets up databases and the aliases by which
the program finds them, and backs up, restores, checks, exports and
imports their contents.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_PACKAGE_RELEASE ${KNIGI_DEBIAN_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KNIGI_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries do not bring the toolkit's platform plugins (only
# recommend them), and the windows need one.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# What Debian asks of a package beyond the installed files: the copyright
# file, the changelog, compressed manual pages.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian-files.cmake)
set(CPACK_KNIGI_DEBIAN_COPYRIGHT ${PROJECT_BINARY_DIR}/debian/copyright)
set(CPACK_KNIGI_DEBIAN_CHANGELOG ${changelog})

include(CPack)
