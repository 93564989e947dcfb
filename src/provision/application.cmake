# The application preload preparation.
target_sources(molv_provision PRIVATE ${CMAKE_CURRENT_LIST_DIR}/application.cpp)
target_link_libraries(molv_provision PUBLIC molv_provisionapp)
if(TARGET provision_test)
  target_sources(provision_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/application_test.cpp)
endif()
