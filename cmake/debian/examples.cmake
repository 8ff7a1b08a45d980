# Run by CPack between staging the package's files and packing them: the
# examples staged were made for the build's own prefix, the package's name
# the package's vek. The lintian overrides belong to the package alone.
set(staged ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_VEK_EXAMPLES_DIR})
file(GLOB examples RELATIVE ${CPACK_VEK_PACKAGE_EXAMPLES} ${CPACK_VEK_PACKAGE_EXAMPLES}/*)
foreach(example ${examples})
    if(NOT EXISTS ${staged}/${example})
        message(FATAL_ERROR "${example} is not staged in ${staged}")
    endif()
    file(COPY_FILE ${CPACK_VEK_PACKAGE_EXAMPLES}/${example} ${staged}/${example})
endforeach()

set(overrides ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides)
file(MAKE_DIRECTORY ${overrides})
file(COPY_FILE ${CPACK_VEK_LINTIAN_OVERRIDES} ${overrides}/vek)
