#pragma once
// Least forms of services the OAuth authorization page calls into whose own
// subsystem is not here yet; each is replaced when its subsystem lands.
//
// - frontendLogin: the front end's login page (replaced by
//   Frontend::login). A bare page that only hands its start-up data to the
//   browser as window.$QV; extra is merged into that data key by key.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;

namespace standin27 {

void frontendLogin(HttpRequest& request, const nlohmann::json& extra);

} // namespace standin27
