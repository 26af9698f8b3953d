# The companion's readers of outside input: socketcand commands, the settings file, candump
# log lines, pcapng and ASC captures.
zelk_fuzzer(tran_socketcand_fuzz ${CMAKE_CURRENT_LIST_DIR}/tran_socketcand_fuzz.cpp)
target_link_libraries(tran_socketcand_fuzz PRIVATE tran_socketcand)
zelk_fuzzer(tran_settings_fuzz ${CMAKE_CURRENT_LIST_DIR}/tran_settings_fuzz.cpp)
target_link_libraries(tran_settings_fuzz PRIVATE tran_core)
zelk_fuzzer(tran_candump_fuzz ${CMAKE_CURRENT_LIST_DIR}/tran_candump_fuzz.cpp)
target_link_libraries(tran_candump_fuzz PRIVATE tran_candump)
# The capture readers (pcapng and ASC), fed in chunks through a small buffer.
zelk_fuzzer(tran_pcapng_fuzz ${CMAKE_CURRENT_LIST_DIR}/tran_pcapng_fuzz.cpp)
target_link_libraries(tran_pcapng_fuzz PRIVATE tran_capture)
zelk_fuzzer(tran_asc_fuzz ${CMAKE_CURRENT_LIST_DIR}/tran_asc_fuzz.cpp)
target_link_libraries(tran_asc_fuzz PRIVATE tran_capture)
