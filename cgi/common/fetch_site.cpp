// Refusing requests from another site's page.
#include "fetch_site.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// An origin as a browser names it; the host is a slice of the text it came
// from, compared without case as names are.
struct Origin {
    bool https;
    const char *host;
    size_t host_size;
    unsigned port;
};

// Reads "host[:port]" from the start of TEXT up to one of the characters
// of END or the text's end, the port being the scheme's own when none is
// given; NEXT gets where it stopped. False for anything a browser would not
// send: no host, user information, an empty or out-of-range port.
static bool parse_authority(const char *text, const char *end, bool https, Origin *origin, const char **next)
{
    size_t size = strcspn(text, end);
    const char *port = nullptr;
    size_t host_size = size;
    if (text[0] == '[') {
        const char *close = static_cast<const char *>(memchr(text, ']', size));
        if (!close)
            return false;
        host_size = static_cast<size_t>(close - text) + 1;
        if (host_size < size) {
            if (text[host_size] != ':')
                return false;
            port = text + host_size + 1;
        }
    } else {
        const char *colon = static_cast<const char *>(memchr(text, ':', size));
        if (colon) {
            host_size = static_cast<size_t>(colon - text);
            port = colon + 1;
        }
    }
    if (host_size == 0 || memchr(text, '@', size))
        return false;
    origin->https = https;
    origin->host = text;
    origin->host_size = host_size;
    origin->port = https ? 443 : 80;
    if (port) {
        const char *digits_end = text + size;
        if (port == digits_end || digits_end - port > 5)
            return false;
        unsigned value = 0;
        for (const char *c = port; c < digits_end; c++) {
            if (*c < '0' || *c > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(*c - '0');
        }
        if (value == 0 || value > 65535)
            return false;
        origin->port = value;
    }
    *next = text + size;
    return true;
}

// "scheme://host[:port]" at the start of URL; NEXT gets what follows.
static bool parse_url_origin(const char *url, Origin *origin, const char **next)
{
    bool https;
    if (strncasecmp(url, "http://", 7) == 0)
        https = false;
    else if (strncasecmp(url, "https://", 8) == 0)
        https = true;
    else
        return false;
    return parse_authority(url + (https ? 8 : 7), "/?#", https, origin, next);
}

static bool same_origin(const Origin &a, const Origin &b)
{
    return a.https == b.https && a.port == b.port && a.host_size == b.host_size
           && strncasecmp(a.host, b.host, a.host_size) == 0;
}

// Whether the request's Origin and Referer, where present, both name its
// own origin. An Origin is the origin alone ("null" for a page of no
// origin: a sandboxed frame, a file, a redirect from elsewhere); a Referer
// is a whole address, of which only the origin counts.
static bool names_only_own_origin()
{
    const char *origin = getenv("HTTP_ORIGIN");
    const char *referer = getenv("HTTP_REFERER");
    if (!origin && !referer)
        return true;
    // The server's scheme: a TLS connection is the only one it says is.
    const char *tls = getenv("HTTPS");
    bool https = tls && *tls && strcasecmp(tls, "off") != 0;
    // The port the browser asked for, which HTTP_HOST carries; SERVER_PORT is
    // the one the server listens on, another behind a forwarded port.
    const char *host = getenv("HTTP_HOST");
    Origin own, named;
    const char *rest;
    if (!host || !parse_authority(host, "", https, &own, &rest))
        return false;
    if (origin && (!parse_url_origin(origin, &named, &rest) || *rest || !same_origin(named, own)))
        return false;
    if (referer && (!parse_url_origin(referer, &named, &rest) || !same_origin(named, own)))
        return false;
    return true;
}

// Sec-Fetch-Site, where a browser sends it, says it all.
static bool from_other_site()
{
    // "same-site" is refused too: the board's address on another port, or a
    // sibling name of the board's own, is another server, not the board's
    // pages. A value no browser sends is no reason to act either.
    const char *site = getenv("HTTP_SEC_FETCH_SITE");
    if (site)
        return strcmp(site, "same-origin") != 0 && strcmp(site, "none") != 0;
    return !names_only_own_origin();
}

bool refuse_request_from_other_site()
{
    if (!from_other_site())
        return false;
    fputs("Status: 403 Forbidden\nContent-Type: text/plain\n\n"
          "Refused: the request came from a page that is not the board's own "
          "(Sec-Fetch-Site). Nothing was read or changed.\n",
          stdout);
    return true;
}
