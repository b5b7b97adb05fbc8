#pragma once
#include <httplib.h>

#include <string>

namespace vantrel::service {

struct Application;

// A link that opens a UI tab signed in to this Vantrel: the file:// address
// of an owner-only redirect page leading to
// /ui/index.html?session=<n>&code=<one-time code>. Neither the token nor the
// code is ever on a command line; the code works once, within a minute.
std::string new_tab_link(Application& app);

// The sentence that tells a user without a browser here what to open.
std::string open_link_advice(const std::string& link);

// A browser that still holds the cookie an older Vantrel set is told to
// drop it: the token is never a cookie now, since the browser would send
// one with its requests to every other port of 127.0.0.1.
void clear_old_token_cookie(const httplib::Request& req, httplib::Response& res);

// POST /sign-in-link: a fresh link as {"results": "file://..."}. A second
// start of the same user asks for one with the token file it can read.
// POST /sign-in {"code": "<one-time code>"}: the page that a link opened
// trades the code in its address for {"token": "<token>"}, which it keeps
// for the tab alone; the code is spent. A spent, late or unknown code is
// refused with 403 and a message.
void register_tab_sign_in_routes(httplib::Server& server, Application& app);

}  // namespace vantrel::service
