# The application image fetcher and its gzip layer reader.
find_package(ZLIB REQUIRED)
find_package(Boost 1.81 REQUIRED)
target_sources(molv_provisionapp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gzip_layer.cpp ${CMAKE_CURRENT_LIST_DIR}/oci.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fetch.cpp)
target_link_libraries(molv_provisionapp PUBLIC molv_devwire molv_net ZLIB::ZLIB)
if(TARGET provisionapp_test)
  target_sources(provisionapp_test PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/gzip_layer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/oci_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fetch_test.cpp)
  target_link_libraries(provisionapp_test PRIVATE molv_testing_net Boost::headers OpenSSL::SSL)
endif()
if(MOLV_TESTS)
  # Drives the fetcher for the black-box tests until the provision command lands.
  add_executable(preload-fetch-probe ${CMAKE_CURRENT_LIST_DIR}/fetch_probe_main.cpp)
  target_compile_options(preload-fetch-probe PRIVATE ${MOLV_WARNINGS})
  target_link_libraries(preload-fetch-probe PRIVATE molv_provisionapp)
endif()
