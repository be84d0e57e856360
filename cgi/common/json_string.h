// Writing a JSON string: state's object names files and errors in them.
#pragma once

#include <cstdio>

// Writes S to OUT as a JSON string: quotes and backslashes escaped, control
// characters as \u00XX, every other byte as it is.
void put_json_string(FILE *out, const char *s);
