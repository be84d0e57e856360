# The board's facts that the programs are checked against, read from
# board.json at configure time into the header board.h (BOARD_INCLUDE_DIR).
# A change to board.json configures the build anew.
set(BOARD_JSON ${PROJECT_SOURCE_DIR}/board.json)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BOARD_JSON})
file(READ ${BOARD_JSON} board_json)
string(JSON BOARD_ADC_CHANNELS GET "${board_json}" adc channels)
set(BOARD_INCLUDE_DIR ${PROJECT_BINARY_DIR}/board)
configure_file(${CMAKE_CURRENT_LIST_DIR}/board.h.in ${BOARD_INCLUDE_DIR}/board.h @ONLY)
