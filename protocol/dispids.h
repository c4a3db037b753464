// The driver control object's operations, properties and events, by DISPID, and the ids it is
// asked for by (the one table of them: the module asks by these, the plugin answers to them).
#pragma once

#include <cstdint>

#include "protocol/guid.h"

namespace quillet_protocol {

// {80D3395D-FB98-436E-87D0-637A694201AE}: the driver's class.
inline constexpr GuidBytes DRIVER_CLASS_ID = {0x5D, 0x39, 0xD3, 0x80, 0x98, 0xFB, 0x6E, 0x43,
                                              0x87, 0xD0, 0x63, 0x7A, 0x69, 0x42, 0x01, 0xAE};
// {DFDAE0EA-06E5-49D5-A214-DD8C71345F68}: the control interface, a dispatch interface.
inline constexpr GuidBytes DRIVER_INTERFACE_ID = {0xEA, 0xE0, 0xDA, 0xDF, 0xE5, 0x06, 0xD5, 0x49,
                                                  0xA2, 0x14, 0xDD, 0x8C, 0x71, 0x34, 0x5F, 0x68};
// {B79E762C-361F-4CD1-9D74-0CAEA91EB776}: the events, a dispatch interface.
inline constexpr GuidBytes DRIVER_EVENTS_ID = {0x2C, 0x76, 0x9E, 0xB7, 0x1F, 0x36, 0xD1, 0x4C,
                                               0x9D, 0x74, 0x0C, 0xAE, 0xA9, 0x1E, 0xB7, 0x76};
// {684ADD3A-E447-43FC-A058-7B62624D8ACD}: the type library that declares them, version 1.0.
inline constexpr GuidBytes DRIVER_TYPE_LIBRARY_ID = {
    0x3A, 0xDD, 0x4A, 0x68, 0x47, 0xE4, 0xFC, 0x43, 0xA0, 0x58, 0x7B, 0x62, 0x62, 0x4D, 0x8A, 0xCD};
inline constexpr std::uint16_t DRIVER_TYPE_LIBRARY_MAJOR = 1;
inline constexpr std::uint16_t DRIVER_TYPE_LIBRARY_MINOR = 0;

namespace dispid {

// Methods.
inline constexpr std::int32_t APPLY_SETTINGS = 17;  // no arguments
inline constexpr std::int32_t RESET_SETTINGS = 18;  // no arguments
inline constexpr std::int32_t END_SESSION = 26;     // the closing call at teardown
inline constexpr std::int32_t BEGIN_SESSION = 27;   // the printer name
inline constexpr std::int32_t CLAIM_JOBS = 30;      // a boolean: follow jobs other programs print
inline constexpr std::int32_t BATCH_CONVERT = 40;   // the input file's path
inline constexpr std::int32_t JOB_DATA = 124;       // job id, buffer by reference, its size
// The job id of a job the driver gave up (after its cancelled event): why, as a BSTR, in one
// line; empty when it has no reason to give. Drivers without it fail the call, which counts as
// no reason.
inline constexpr std::int32_t JOB_FAILURE = 125;

// Properties.
inline constexpr std::int32_t PAPER_CODE = 4;          // I2: 1 Letter, 256 user-defined size
inline constexpr std::int32_t PAPER_WIDTH = 5;         // I4, tenths of a millimetre
inline constexpr std::int32_t PAPER_HEIGHT = 6;        // I4, tenths of a millimetre
inline constexpr std::int32_t ORIENTATION = 7;         // I2
inline constexpr std::int32_t OUTPUT_FILE = 10;        // BSTR
inline constexpr std::int32_t MARGIN_HORIZONTAL = 12;  // I2
inline constexpr std::int32_t MARGIN_VERTICAL = 13;    // I2
inline constexpr std::int32_t OPTION_60 = 60;          // I4, stored by the driver
inline constexpr std::int32_t SCALE_OPTION = 93;       // I4: 0 none, 1 fit, 2 percent, 3 grid
inline constexpr std::int32_t SCALE_PERCENTAGE = 94;   // I4
inline constexpr std::int32_t SCALE_ROWS = 95;         // I2
inline constexpr std::int32_t SCALE_COLUMNS = 96;      // I2
inline constexpr std::int32_t FIT_PAPER_CODE = 97;     // I2
inline constexpr std::int32_t FIT_PAPER_WIDTH = 98;    // I4
inline constexpr std::int32_t FIT_PAPER_HEIGHT = 99;   // I4
inline constexpr std::int32_t OPTION_123 = 123;        // BOOL, stored by the driver
inline constexpr std::int32_t IN_MEMORY_OUTPUT = 127;  // BOOL

// Events; each carries the spooler job id first. The event interface's DISPIDs run from
// FIRST_EVENT to LAST_EVENT.
inline constexpr std::int32_t FIRST_EVENT = 1;
inline constexpr std::int32_t LAST_EVENT = 9;
inline constexpr std::int32_t EVENT_START_DOC_POST = 2;
inline constexpr std::int32_t EVENT_JOB_FINISHED = 4;
inline constexpr std::int32_t EVENT_PAGE_PRINTED = 6;
inline constexpr std::int32_t EVENT_JOB_DATA = 8;
inline constexpr std::int32_t EVENT_JOB_CANCELLED = 9;

}  // namespace dispid

// Values the configuration passes.
inline constexpr std::int16_t PAPER_CODE_LETTER = 1;
inline constexpr std::int16_t PAPER_CODE_USER_DEFINED = 256;
inline constexpr std::int32_t LETTER_WIDTH_MMBY10 = 2159;
inline constexpr std::int32_t LETTER_HEIGHT_MMBY10 = 2794;
inline constexpr std::int32_t OPTION_60_VALUE = 147;

}  // namespace quillet_protocol
