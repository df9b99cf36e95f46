# System proxy resolution for the local service: the decision logic and the platform layer that
# feeds it (the proxy environment variables on this system).
lyceo_library(os_proxy
  SOURCES system_proxy.cpp system_proxy_platform.cpp
  LINK lyceo::base lyceo::runtime lyceo::net)
