# The mailbox propagation benchmark runs the real program (panel and agent)
# with the Lua main script of the source tree against Debian's Postfix and
# Dovecot and this tree's qvpolicyd, through the web road's test fixture;
# the many mailboxes are posted by libcurl on one kept connection.
qv_road_bench(mail_propagation_bench)
if(TARGET mail_propagation_bench)
  target_link_libraries(mail_propagation_bench PRIVATE CURL::libcurl)
  target_compile_definitions(mail_propagation_bench PRIVATE QV_POLICYD="$<TARGET_FILE:qvpolicyd>")
  add_dependencies(mail_propagation_bench qvpolicyd)
endif()
