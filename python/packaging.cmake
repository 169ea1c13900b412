# The Debian package python3-hkconv (the install component "python"): the
# Python package and its start-up hook, for Debian's python3 of the version
# the extension is built for. Included by the top-level CMakeLists.txt
# before CPack, when python/ is built.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-hkconv)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION [=[
BIG5-HKSCS:2008 codec for Python 3
The codec big5hkscs2008 (also found as big5-hkscs:2008, hkscs2008 and their
other spellings) for Python's codecs machinery: str.encode, bytes.decode,
open() and the incremental and stream forms, with every error handler.
The package carries its own builds of the hkconv conversion modules. It is
registered when the interpreter starts, so that programs use it without
importing hkconv; HKCONV_NO_STARTUP=1 turns that off.]=])
# The libraries as dpkg-shlibdeps finds them for the extension and the
# modules, which .ci/run checks, as for the package hkconv.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "${HKCONV_PYTHON_PACKAGE_DEPENDS}, libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
# Removing the package also removes the bytecode the interpreter wrote
# beside its files.
set(HKCONV_PYTHON_PACKAGE_DIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${HKCONV_PYTHON_INSTALL_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/prerm.in ${CMAKE_BINARY_DIR}/python/debian/prerm
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/python/debian/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
