# The FTP operation layer as a small library of its own, so its tests need no main window.
# Included from app/CMakeLists.txt after tovra_app is defined; it uses the settings and the log
# file of tovra_app, and tovra_app links it.
add_library(tovra_ftp_facade STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ftp_facade.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_facade.h
  ${CMAKE_CURRENT_LIST_DIR}/ftp_facade_walk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_names.h
)
set_target_properties(tovra_ftp_facade PROPERTIES AUTOMOC ON)
target_include_directories(tovra_ftp_facade PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tovra_ftp_facade PUBLIC tovra_ftp Qt5::Core Qt5::Network)
if(TARGET tovra_app)
  target_link_libraries(tovra_ftp_facade PUBLIC tovra_app)
endif()
