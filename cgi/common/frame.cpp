// The request frame of uart, adc and dutyprobe, and the number scanner
// that also reads the stored settings records (record.cpp).
#include "frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// White space as the C locale's isspace sees it.
static bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads one "%ld" number at *P and moves *P past it. Fails, leaving *P,
// when no digit follows or the number does not fit an int32: a value cut
// to fit would be stored as if the user had sent it.
static bool read_number(const char **p, std::int32_t *out)
{
    const char *s = *p;
    while (is_space(*s))
        s++;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    if (!is_digit(*s))
        return false;
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t v = 0;
    for (; is_digit(*s); s++) {
        v = v * 10 + (*s - '0');
        if (v > limit)
            return false;
    }
    *out = static_cast<std::int32_t>(negative ? -v : v);
    *p = s;
    return true;
}

int scan_numbers(const char *text, const char *tmpl, std::int32_t *values)
{
    int count = 0;
    const char *q = text;
    const char *t = tmpl;
    while (*t) {
        if (t[0] == '%' && t[1] == 'l' && t[2] == 'd') {
            if (!read_number(&q, &values[count]))
                break;
            count++;
            t += 3;
        } else if (is_space(*t)) {
            while (is_space(*q))
                q++;
            t++;
        } else {
            if (*q != *t)
                break;
            q++;
            t++;
        }
    }
    return count;
}

static void print_query_line(const char *query, bool escape_markup)
{
    if (!query) {
        fputs("QUERY_STRING is (null)\n\n", stdout);
    } else if (!escape_markup) {
        printf("QUERY_STRING is %s\n\n", query);
    } else {
        fputs("QUERY_STRING is ", stdout);
        for (const char *p = query; *p;) {
            size_t n = strcspn(p, "<>");
            fwrite(p, 1, n, stdout);
            p += n;
            if (*p)
                fputs(*p++ == '<' ? "&lt;" : "&gt;", stdout);
        }
        fputs("\n\n", stdout);
    }
}

bool run_request_frame(const char *header, const char *tmpl, int n_fields,
                       std::int32_t *values, bool escape_markup)
{
    for (int i = 0; i < n_fields; i++)
        values[i] = 0;

    puts(header);
    const char *query = getenv("QUERY_STRING");
    print_query_line(query, escape_markup);
    if (!query) {
        fputs("<P>Error! Error in passing data from form to script.", stdout);
        return false;
    }
    if (scan_numbers(query, tmpl, values) != n_fields) {
        fputs("<P>Error! Invalid data. Data must be numeric.", stdout);
        return false;
    }
    return true;
}
