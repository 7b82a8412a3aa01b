#pragma once
// Diagnostics: single English lines on standard error, each prefixed with the name of the module
// that writes it ("cli-control: not listening (...)").
#include <string_view>

namespace diagnostic {

// Writes "<module>: <text>" and a line break to standard error in one write, so lines written by
// different threads never interleave.
void line(std::string_view module, std::string_view text);

}  // namespace diagnostic
