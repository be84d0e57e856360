// Writing a JSON string.
#include "json_string.h"

void put_json_string(FILE *out, const char *s)
{
    putc('"', out);
    for (; *s; s++) {
        // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative and
        // pass the control-character test.
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\')
            fprintf(out, "\\%c", c);
        else if (c < 0x20)
            fprintf(out, "\\u%04x", c);
        else
            putc(c, out);
    }
    putc('"', out);
}
