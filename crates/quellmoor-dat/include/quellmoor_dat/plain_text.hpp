// plain_text: an error as one line in plain words, for people.
//
// Ids are eight hex digits (0x0E00001E), offsets hex without leading zeros
// (0x1F4), counts and sizes decimal. An end of data says where the read
// started and what it wanted: "unexpected end of data at 0x1F4 (wanted 4
// bytes)", then the record field it was reading, if known; an offset counts
// from the start of the bytes that were read (a file's expanded data, or
// the archive for a block). An operating system failure is the system's
// own message ("No such file or directory"), after its path when the error
// holds one ("x.dat: Is a directory"). Corruption says which rule broke and
// where. Text that came from the input, or a path a terminal would act on,
// is quoted with escapes as debug_quote does. The line never ends in a line
// feed and holds none.
//
// The debug renderings (DatError::debug(), ParseError::debug()) are another
// text and stay as they are: reports that print them keep doing so.
#pragma once

#include <string>

#include "error.hpp"
#include "io_error.hpp"
#include "parse_error.hpp"

namespace quellmoor_dat {

[[nodiscard]] std::string plain_text(const DatError& error);
// As the DatError holding it renders: BinRead adds nothing to its text.
[[nodiscard]] std::string plain_text(const ParseError& error);
// As the DatError holding it renders.
[[nodiscard]] std::string plain_text(const IoError& error);

}  // namespace quellmoor_dat
