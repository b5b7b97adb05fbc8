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

// When the request brings a live one-time code (?code=), the answer sets
// the token cookie (HttpOnly, SameSite=Strict, Path=/) and the code is
// spent. Used on the UI page that the redirect leads to.
void sign_in_with_code(Application& app, const httplib::Request& req, httplib::Response& res);

// POST /sign-in-link: a fresh link as {"results": "file://..."}. A second
// start of the same user asks for one with the token file it can read.
void register_tab_sign_in_routes(httplib::Server& server, Application& app);

}  // namespace vantrel::service
