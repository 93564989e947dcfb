# The installer observer capability.
target_sources(molv_provision PRIVATE ${CMAKE_CURRENT_LIST_DIR}/status.cpp)
target_link_libraries(molv_provision PUBLIC molv_crypto molv_core)
if(TARGET provision_test)
  target_sources(provision_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/status_test.cpp)
endif()
