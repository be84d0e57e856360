// Refusing requests that another site's page made a browser send: shared by
// the programs that change the board (uart, dutyprobe) and state's stream.
#pragma once

// Any page a browser shows can make it request a program of a board that
// the browser reaches, with an image or a form; the browser names where the
// request comes from in Sec-Fetch-Site, which the web server passes on as
// HTTP_SEC_FETCH_SITE. When that is there, only "same-origin" (the board's
// own pages) and "none" (an address typed or bookmarked) are served. When it
// is not (plain http at a network address, where browsers send none), a
// request whose Origin or Referer names another origin than its own (scheme
// from HTTPS, host and port from HTTP_HOST), or Origin "null", is refused;
// one with neither (curl, scripts, an address typed) is served. A refused
// request gets the whole refusal reply, a 403 status line first, and the
// function returns true: the caller then ends with status 1, having read
// and changed nothing.
bool refuse_request_from_other_site();
