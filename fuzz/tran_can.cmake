# The kernel's answers about CAN links: a link dump read into interfaces and listed.
zelk_fuzzer(tran_link_dump_fuzz ${CMAKE_CURRENT_LIST_DIR}/tran_link_dump_fuzz.cpp)
target_link_libraries(tran_link_dump_fuzz PRIVATE tran_can)
