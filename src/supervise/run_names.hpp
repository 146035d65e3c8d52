#pragma once
// Name tables shared by the setup counts and the supervisor's run results:
// canonical phase names, exit-kind names and start-kind names. A plain
// function interface; every returned name is a static text.

#include <cstdint>
#include <string>

extern "C" {

// The argument itself when it is one of the known phase names, else "other".
const char* canonical_phase_name(const char* phase);

// "exit-0", "exit-1", "exit-126", "exit-127", the named status codes,
// "windows-other-exception" or "exit-other".
const char* exit_kind_name(std::int32_t code);

// Null when nothing was recorded; "ordinary" when the recorded text, less its
// trailing CR and LF, equals the current text; "after_update" otherwise.
const char* start_kind_name(const char* recorded, const char* current);

void set_run_id_once(std::uint32_t run_number);
}

namespace orbel {

// A NUL-terminated copy; a text holding a NUL byte is a broken invariant.
std::string c_string_from_str(const std::string& text);
// An owned text; invalid UTF-8 replaced; null gives the empty text.
std::string string_from_c_name(const char* name);
std::string exit_kind_text(std::int32_t code);
std::string other_kind_text();

// The start kind for a recorded text that may hold NUL bytes: compared as
// bytes, so such a text never counts as the same version.
const char* start_kind_of_bytes(const std::string& recorded, const std::string& current);

// The run number stored by `set_run_id_once` (0 when none); for tests.
std::uint32_t stored_run_id_for_tests();

}  // namespace orbel
