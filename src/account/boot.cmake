# The account steps of the start-up: the setup hook's account calls, and the sign-in completion with
# the account-bound window steps (which reach the start-up status and initialisation cell).
lyceo_library(account_startup
  SOURCES account_startup.cpp sign_in_windows.cpp
  LINK lyceo::account lyceo::startup lyceo::lyceo lyceo::plugins lyceo::logging lyceo::framework lyceo::desktop_windows)
