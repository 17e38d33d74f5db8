# `cmake --install`: the public headers, the shared libraries, a CMake package
# (find_package(video_ffmpeg CONFIG) giving video_ffmpeg::video_ffmpeg and the stand-ins'
# targets) and a pkg-config file (video_ffmpeg.pc).
include(CMakePackageConfigHelpers)

set(VFF_INSTALLED_LIBRARIES video_base video_ffmpeg_errors video_metadata video_pipeline video_composition
    d3d9_shim video_ffmpeg)
install(TARGETS video_interfaces video_ffmpeg_owners ${VFF_INSTALLED_LIBRARIES}
  EXPORT video_ffmpegTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Every header below libs/ (and the lists they include) except the implementation folders.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/libs/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*.inc"
  PATTERN "impl" EXCLUDE)

set(VFF_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/video_ffmpeg)
install(EXPORT video_ffmpegTargets NAMESPACE video_ffmpeg:: DESTINATION ${VFF_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/video_ffmpegConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/video_ffmpegConfig.cmake INSTALL_DESTINATION ${VFF_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/video_ffmpegConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/video_ffmpegConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/video_ffmpegConfigVersion.cmake
        DESTINATION ${VFF_CMAKE_DIR})

list(TRANSFORM VFF_INSTALLED_LIBRARIES PREPEND "-l" OUTPUT_VARIABLE VFF_PC_LIBS)
list(REVERSE VFF_PC_LIBS)  # dependents before what they depend on
list(JOIN VFF_PC_LIBS " " VFF_PC_LIBS)
# The prefix is found from the file's own place, so `cmake --install --prefix` anywhere works.
file(RELATIVE_PATH VFF_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${CMAKE_CURRENT_LIST_DIR}/video_ffmpeg.pc.in ${CMAKE_CURRENT_BINARY_DIR}/video_ffmpeg.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/video_ffmpeg.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
