# shardwatch_track_signal: the tool's per-frame inputs to the tracker, its
# motion masks and noise level (motion.cpp, noise_estimate.cpp), as a library
# of their own. They need OpenCV's core, imgproc and video modules only, so the
# benchmarks link exactly the tool's code without the rest of the tool or its
# other dependencies (videoio, highgui, imgcodecs).
#
# Included from tools/track/CMakeLists.txt and from bench/CMakeLists.txt
# (whichever comes first defines it); the includer has found OpenCV with at
# least core, imgproc and video.
if(NOT TARGET shardwatch_track_signal)
  add_library(shardwatch_track_signal STATIC ${CMAKE_CURRENT_LIST_DIR}/motion.cpp
                                             ${CMAKE_CURRENT_LIST_DIR}/noise_estimate.cpp)
  target_include_directories(shardwatch_track_signal PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  # OpenCV's include directory comes as a plain variable on some installs;
  # a system directory, so its headers do not trip our warnings.
  target_include_directories(shardwatch_track_signal SYSTEM PUBLIC ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(shardwatch_track_signal PUBLIC shardwatch_static opencv_core
                        opencv_imgproc opencv_video)
  target_compile_options(shardwatch_track_signal PRIVATE ${SW_WARNINGS})
endif()
