# The opener list cache and the body of `list_openers`.
lyceo_library(desktop_openers
  SOURCES opener_cache.cpp opener_list.cpp
  LINK lyceo::desktop lyceo::base lyceo::runtime lyceo::wire)
