// Refusing requests from another site's page.
#include "fetch_site.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool refuse_request_from_other_site()
{
    // "same-site" is refused too: the board's address on another port, or a
    // sibling name of the board's own, is another server, not the board's
    // pages. A value no browser sends is no reason to act either.
    const char *site = getenv("HTTP_SEC_FETCH_SITE");
    if (!site || strcmp(site, "same-origin") == 0 || strcmp(site, "none") == 0)
        return false;
    fputs("Status: 403 Forbidden\nContent-Type: text/plain\n\n"
          "Refused: the request came from a page that is not the board's own "
          "(Sec-Fetch-Site). Nothing was read or changed.\n",
          stdout);
    return true;
}
