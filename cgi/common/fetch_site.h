// Refusing requests that another site's page made a browser send: shared by
// the programs that change the board (uart, dutyprobe).
#pragma once

// Any page a browser shows can make it request a program of a board that
// the browser reaches, with an image or a form; the browser names where the
// request comes from in Sec-Fetch-Site, which the web server passes on as
// HTTP_SEC_FETCH_SITE. Unless that is "same-origin" (the board's own pages)
// or "none" (an address typed or bookmarked), or the header is absent
// (curl, scripts, browsers that do not send it), writes the whole refusal
// reply, a 403 status line first, and returns true: the caller then ends
// with status 1, having read and changed nothing.
bool refuse_request_from_other_site();
