# The board's facts that the programs are checked against, and the limits the
# programs keep (how long a lock is waited for, streams at once, the settings
# record's size), read from the board description at configure time into the
# header board.h (BOARD_INCLUDE_DIR): the tests, the pages and the emulated
# board read the same numbers from the same file, which BOARD_JSON names
# (board.json at the root by default; another board: -DBOARD_JSON=FILE).
# A change to the file configures the build anew.
set(BOARD_JSON ${PROJECT_SOURCE_DIR}/board.json CACHE FILEPATH "The board description the build follows")
get_filename_component(BOARD_JSON "${BOARD_JSON}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
if(NOT EXISTS "${BOARD_JSON}")
  message(FATAL_ERROR "BOARD_JSON: ${BOARD_JSON}: no such file")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BOARD_JSON})
file(READ ${BOARD_JSON} board_json)
string(JSON BOARD_ADC_CHANNELS GET "${board_json}" adc channels)
math(EXPR BOARD_ADC_LAST_CHANNEL "${BOARD_ADC_CHANNELS} - 1")
# The channel count is written once more, as the length of the boot values:
# a description whose two disagree would build one board and simulate another.
string(JSON board_at_boot LENGTH "${board_json}" adc at_boot)
if(BOARD_ADC_CHANNELS LESS 1 OR NOT board_at_boot EQUAL BOARD_ADC_CHANNELS)
  message(FATAL_ERROR "${BOARD_JSON}: adc.channels is ${BOARD_ADC_CHANNELS}, "
                      "adc.at_boot holds ${board_at_boot} values: one for each channel")
endif()
# adc's channel table: one named path per channel, chosen, never built.
set(BOARD_ADC_CHANNEL_PATHS "")
set(BOARD_ADC_CHANNEL_TABLE "")
foreach(channel RANGE ${BOARD_ADC_LAST_CHANNEL})
  string(APPEND BOARD_ADC_CHANNEL_PATHS
    "static constexpr BoardPath ADC_CH${channel} = board_path(IIO_DIR, \"in_voltage${channel}_raw\");\n")
  list(APPEND BOARD_ADC_CHANNEL_TABLE "ADC_CH${channel}.text")
endforeach()
list(JOIN BOARD_ADC_CHANNEL_TABLE ", " BOARD_ADC_CHANNEL_TABLE)
string(JSON BOARD_LOCK_WAIT_SECONDS GET "${board_json}" programs lock_wait_seconds)
string(JSON BOARD_STREAM_SLOTS GET "${board_json}" programs stream_slots)
string(JSON BOARD_UART_RECORD_SIZE GET "${board_json}" programs uart_record_size)
set(BOARD_INCLUDE_DIR ${PROJECT_BINARY_DIR}/board)
configure_file(${CMAKE_CURRENT_LIST_DIR}/board.h.in ${BOARD_INCLUDE_DIR}/board.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/adc_channels.h.in ${BOARD_INCLUDE_DIR}/adc_channels.h @ONLY)
