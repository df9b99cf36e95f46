lyceo_test(os_proxy
  SOURCES system_proxy_test.cpp
  LINK lyceo::os_proxy)
