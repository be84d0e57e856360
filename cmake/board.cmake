# The board's facts that the programs are checked against, and the limits the
# programs keep (how long a lock is waited for, streams at once, the settings
# record's size), read from board.json at configure time into the header
# board.h (BOARD_INCLUDE_DIR): the tests, the pages and the emulated board
# read the same numbers from board.json.
# A change to board.json configures the build anew.
set(BOARD_JSON ${PROJECT_SOURCE_DIR}/board.json)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BOARD_JSON})
file(READ ${BOARD_JSON} board_json)
string(JSON BOARD_ADC_CHANNELS GET "${board_json}" adc channels)
string(JSON BOARD_LOCK_WAIT_SECONDS GET "${board_json}" programs lock_wait_seconds)
string(JSON BOARD_STREAM_SLOTS GET "${board_json}" programs stream_slots)
string(JSON BOARD_UART_RECORD_SIZE GET "${board_json}" programs uart_record_size)
set(BOARD_INCLUDE_DIR ${PROJECT_BINARY_DIR}/board)
configure_file(${CMAKE_CURRENT_LIST_DIR}/board.h.in ${BOARD_INCLUDE_DIR}/board.h @ONLY)
