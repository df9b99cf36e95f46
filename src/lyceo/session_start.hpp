#pragma once
// The session's start at launch: the sign-in provider list and the restore of a remembered session.
// Until the remembered session is kept in the credential store and the provider fetch is built, there
// is nothing remembered to restore and no list to fetch: the start returns at once.

#include "framework/app.hpp"

namespace lyceo::session {

void start(const framework::AppHandle& app);

}  // namespace lyceo::session
