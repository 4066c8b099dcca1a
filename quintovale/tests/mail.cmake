# The panel's own mails, the mail spool and the mail clients'
# auto-configuration names are stored on both database backends; the spool
# and the HTML mail deliver to Postfix's smtp-sink and sendmail.
foreach(_qv_mailtest qv_HtmlMail_test qv_MailSpooler_test qv_AutoConfig_test)
  qv_test_target(_t ${_qv_mailtest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
